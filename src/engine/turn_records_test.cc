/*
 * Pins the order in which FitTurn gives up parts of a turn that is too large, what WithoutPaths
 * strips and keeps, and how modes map to names and back. Most cases build a stored result with
 * Rich and Stored, put it into a TurnContent beside steps and an answer, run the call, and parse
 * what is left with ReadFinished. Each fitting case picks which field overflows the limit, and
 * that decides how far down the order the shrinking has to go.
 */
#include "engine/turn_records.h"

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <string>

#include "base/utf8.h"
#include "engine/turn_encoding.h"

namespace ostrel::engine {
namespace {

namespace ev1 = ostrel::engine::v1;

// A parse failure is recorded with EXPECT, since ASSERT cannot be used in a function that returns
// a value; the caller then goes on with an empty message.
ev1::Finished ReadFinished(const std::string& text) {
  auto f = ReadStoredFinished(text);
  EXPECT_TRUE(f.has_value()) << text;
  return f ? *f : ev1::Finished();
}

std::string Stored(const ev1::Finished& f) {
  auto text = StoredFinished(f);
  EXPECT_TRUE(text.has_value());
  return text ? *text : "";
}

// A result with a quoted citation, a chart, a block and a document with a logo and a picture.
ev1::Finished Rich(size_t picture_bytes) {
  ev1::Finished f;
  auto* c = f.add_citations();
  c->set_name("a.pdf");
  c->set_path("/Users/me/a.pdf");
  c->set_quote("a quote");
  f.add_charts()->set_title("chart");
  f.add_blocks()->set_markdown("block");
  auto* d = f.add_documents();
  d->set_name("report.docx");
  d->set_markdown("# Report");
  d->set_logo("logo");
  (*d->mutable_pictures())["p.png"] = std::string(picture_bytes, 'p');
  return f;
}

TEST(FitTurn, AContentOfExactlyTheLimitGoesUnchanged) {
  v2::TurnContent c;
  c.set_steps_json(R"([{"number":1,"stage":"x"}])");
  // The first pass overshoots, because a non-empty answer also brings its field tag and length
  // prefix. The next pass subtracts that excess: 4 bytes over makes the answer 4 bytes shorter.
  // The bound ends the loop should the size never settle, and the ASSERT below reports it.
  for (int i = 0; i < 5 && c.ByteSizeLong() != kMaxTurnSize; ++i) {
    c.set_answer(std::string(c.answer().size() + kMaxTurnSize - c.ByteSizeLong(), 'a'));
  }
  ASSERT_EQ(c.ByteSizeLong(), kMaxTurnSize);
  const std::string before = c.SerializeAsString();
  ASSERT_TRUE(FitTurn(c));
  EXPECT_EQ(c.SerializeAsString(), before);
}

TEST(FitTurn, StepsGoFirst) {
  v2::TurnContent c;
  c.set_answer("short");
  c.set_sources_json(Stored(Rich(10)));
  // Leading spaces are legal JSON, so these steps alone pass the limit while everything else is
  // small. Dropping them is enough, and the sources must stay identical.
  c.set_steps_json(std::string(kMaxTurnSize, ' ') + "[]");
  ASSERT_TRUE(FitTurn(c));
  EXPECT_EQ(c.steps_json(), "[]");
  EXPECT_EQ(c.sources_json(), Stored(Rich(10)));
  EXPECT_EQ(c.answer(), "short");
}

TEST(FitTurn, PicturesGoAfterQuotesAndChartsAndKeepCitationsBlocksAndMarkdown) {
  v2::TurnContent c;
  c.set_answer("short");
  c.set_steps_json(R"([{"number":1,"stage":"reading"}])");
  // The picture's bytes alone fill the limit, so giving up steps, quotes and charts cannot be
  // enough.
  c.set_sources_json(Stored(Rich(kMaxTurnSize)));
  ASSERT_TRUE(FitTurn(c));
  EXPECT_LE(c.ByteSizeLong(), kMaxTurnSize);
  EXPECT_EQ(c.steps_json(), "[]");
  auto f = ReadFinished(c.sources_json());
  ASSERT_EQ(f.citations_size(), 1);
  EXPECT_EQ(f.citations(0).quote(), "");
  EXPECT_EQ(f.citations(0).name(), "a.pdf");
  EXPECT_EQ(f.charts_size(), 0);
  ASSERT_EQ(f.blocks_size(), 1);
  ASSERT_EQ(f.documents_size(), 1);
  EXPECT_EQ(f.documents(0).markdown(), "# Report");
  EXPECT_EQ(f.documents(0).logo(), "");
  EXPECT_TRUE(f.documents(0).pictures().empty());
  EXPECT_EQ(c.answer(), "short");
}

TEST(FitTurn, ALongAnswerIsCutOnAWholeCharacterAfterEverythingElse) {
  std::string answer;
  while (answer.size() < 1'200'000) answer += "\xe2\x82\xac";  // "€", three bytes
  v2::TurnContent c;
  c.set_question("q");
  c.set_answer(answer);
  c.set_steps_json(R"([{"number":1,"stage":"reading"}])");
  c.set_sources_json(Stored(Rich(100)));
  c.add_skill_names("skill");
  ASSERT_TRUE(FitTurn(c));
  EXPECT_LE(c.ByteSizeLong(), kMaxTurnSize);
  EXPECT_GT(c.ByteSizeLong(), kMaxTurnSize - 3);  // at most a character's bytes given up
  EXPECT_TRUE(base::ValidUtf8(c.answer()));
  // Each character takes three bytes, so any remainder would mean a split one.
  EXPECT_EQ(c.answer().size() % 3, 0u);
  EXPECT_TRUE(answer.starts_with(c.answer()));
  auto f = ReadFinished(c.sources_json());
  EXPECT_EQ(f.citations_size() + f.blocks_size() + f.charts_size() + f.documents_size(), 0);
  EXPECT_EQ(c.question(), "q");
  EXPECT_EQ(c.skill_names_size(), 1);
}

TEST(FitTurn, OtherFieldsAloneTooLargeLeaveAnEmptyAnswer) {
  v2::TurnContent c;
  c.set_question(std::string(kMaxTurnSize + 10, 'q'));
  c.set_answer("answer");
  // Success does not promise the limit here: the question is kept whole, though it alone exceeds
  // the limit by more than 10 bytes.
  ASSERT_TRUE(FitTurn(c));
  EXPECT_EQ(c.answer(), "");
  EXPECT_EQ(c.question().size(), kMaxTurnSize + 10);
}

TEST(WithoutPaths, ClearsPathsAndProposedFilesAndKeepsTheRest) {
  ev1::Finished f = Rich(1);
  f.mutable_upload()->set_dataset_id("ds");
  f.mutable_upload()->add_files()->set_path("/Users/me/b.png");
  ev1::Step step;
  step.set_number(1);
  step.set_stage("reading");
  auto* src = step.add_sources();
  src->set_path("/Users/me/c.txt");
  src->set_page(3);
  auto steps = EncodeSteps(std::vector<ev1::Step>{step});
  ASSERT_TRUE(steps.has_value());
  auto out = WithoutPaths(Stored(f), *steps);
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  // The raw text is searched, not single fields, so a path left anywhere in it fails the test.
  EXPECT_EQ(out->first.find("/Users/me"), std::string::npos) << out->first;
  EXPECT_EQ(out->second.find("/Users/me"), std::string::npos) << out->second;
  auto back = ReadFinished(out->first);
  EXPECT_EQ(back.upload().dataset_id(), "ds");
  EXPECT_EQ(back.upload().files_size(), 0);
  EXPECT_EQ(back.citations(0).quote(), "a quote");
  auto back_steps = DecodeSteps(out->second);
  ASSERT_TRUE(back_steps.has_value());
  EXPECT_EQ((*back_steps)[0].sources(0).page(), 3);

  EXPECT_FALSE(WithoutPaths("not json", "[]").has_value());
  // Steps are a JSON list, so an object in their place is an error.
  EXPECT_FALSE(WithoutPaths("{}", "{}").has_value());
}

TEST(Modes, TravelByName) {
  EXPECT_EQ(ModeName(ev1::MODE_FAST), "MODE_FAST");
  EXPECT_EQ(ModeName(0), "MODE_UNSPECIFIED");
  // A number without a name travels as its decimal digits.
  EXPECT_EQ(ModeName(42), "42");
  EXPECT_EQ(ModeNumber("MODE_THINK"), ev1::MODE_THINK);
  // An unknown name reads as 0, the same number that is named MODE_UNSPECIFIED above.
  EXPECT_EQ(ModeNumber("MODE_LATER"), 0);
}

}  // namespace
}  // namespace ostrel::engine
