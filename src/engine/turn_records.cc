/*
 * Builds a sync record from a turn's database row. ScanTurn copies the columns into the content,
 * has WithoutPaths remove file paths from the stored result and steps, and then lets FitTurn cut
 * the content down to the size limit. Both helpers decode the stored JSON, change the messages and
 * encode them again, so their output keeps the stored form.
 */
#include "engine/turn_records.h"

#include <vector>

#include "base/utf8.h"
#include "cloud/enum_name.h"
#include "cloud/records.h"
#include "engine/turn_encoding.h"
#include "json/json.h"

namespace ostrel::engine {
namespace {

namespace ev1 = ostrel::engine::v1;

// A JSON array of texts; null reads as empty.
base::Status ReadTexts(std::string_view text,
                       google::protobuf::RepeatedPtrField<std::string>* out) {
  std::vector<std::string> list;
  if (auto s = json::Decode(text, &list); !s) return s;
  for (auto& t : list) out->Add(std::move(t));
  return {};
}

// Measures the serialized message, not the texts alone; a turn exactly at the limit fits.
bool Fits(const v2::TurnContent& c) { return c.ByteSizeLong() <= kMaxTurnSize; }

// The bytes of s without its invalid sequences.
std::string DropInvalidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto r = base::DecodeRune(s);
    // A genuine U+FFFD in the text decodes to the same rune but is three bytes long, so size 1
    // singles out the invalid bytes.
    if (!(r.rune == base::kReplacementRune && r.size == 1)) out.append(s.substr(0, r.size));
    s.remove_prefix(r.size);
  }
  return out;
}

}  // namespace

std::string ModeName(int mode) { return cloud::EnumName(static_cast<ev1::Mode>(mode)); }

int ModeNumber(std::string_view name) {
  ev1::Mode mode;
  // An unknown name gives 0 rather than an error.
  if (!ev1::Mode_Parse(std::string(name), &mode)) return 0;
  return mode;
}

// Columns are read by position, so the query must select them in exactly the order of the indexes
// 0 to 14 used here.
base::Result<sync::Record> ScanTurn(const db::Statement& row) {
  auto content = std::make_shared<v2::TurnContent>();
  sync::Record r;
  r.id = row.Text(0);
  r.conversation_id = row.Text(1);
  content->set_position(row.Int(2));
  content->set_question(row.Text(3));
  content->set_answer(row.Text(4));
  const std::string steps = row.Text(5);
  content->set_failed(row.Bool(6));
  const std::string finished = row.Text(7);
  content->set_model_id(row.Text(8));
  content->set_mode(ModeName(row.Int(9)));
  if (auto s = ReadTexts(row.TextView(10), content->mutable_skill_names()); !s) {
    return base::Fail(s.error().Wrap("read the turn's skill names"));
  }
  if (auto s = ReadTexts(row.TextView(11), content->mutable_suggestions()); !s) {
    return base::Fail(s.error().Wrap("read the turn's suggestions"));
  }
  // Zero or less leaves the timestamp unset.
  if (int64_t answered = row.Int64(12); answered > 0) {
    *content->mutable_answered_at() = cloud::Timestamp(answered);
  }
  r.version = row.Int64(13);
  r.revision = row.Int64(14);
  auto cleaned = WithoutPaths(finished, steps);
  if (!cleaned) return base::Fail(cleaned.error());
  content->set_sources_json(std::move(cleaned->first));
  content->set_steps_json(std::move(cleaned->second));
  // Has to follow the last change to the content, since every field counts towards the size.
  if (auto s = FitTurn(*content); !s) return base::Fail(s.error());
  r.type = v2::RECORD_TYPE_TURN;
  r.dirty = r.revision > 0;
  r.content = std::move(content);
  return r;
}

base::Result<std::pair<std::string, std::string>> WithoutPaths(std::string_view stored,
                                                               std::string_view steps) {
  auto finished = ReadStoredFinished(stored);
  if (!finished) return base::Fail(finished.error());
  // The file list goes entirely, while the rest of the upload stays; citations and step sources
  // lose only their path.
  if (finished->has_upload()) finished->mutable_upload()->clear_files();
  auto read = DecodeSteps(steps);
  if (!read) return base::Fail(read.error());
  for (auto& c : *finished->mutable_citations()) c.clear_path();
  for (auto& step : *read) {
    for (auto& c : *step.mutable_sources()) c.clear_path();
  }
  auto out_finished = StoredFinished(*finished);
  if (!out_finished) return base::Fail(out_finished.error());
  auto out_steps = EncodeSteps(*read);
  if (!out_steps) return base::Fail(out_steps.error());
  return std::pair(std::move(*out_finished), std::move(*out_steps));
}

base::Status FitTurn(v2::TurnContent& content) {
  if (Fits(content)) return {};
  content.set_steps_json("[]");
  if (Fits(content)) return {};
  // Empty text would not parse, so it is read as an empty result.
  auto finished =
      ReadStoredFinished(content.sources_json().empty() ? "{}" : content.sources_json());
  if (!finished) return base::Fail(finished.error());
  using Drop = void (*)(ev1::Finished&);
  // The drops add up, since each works on the same message, and the loop stops as soon as the turn
  // fits. Blocks go together with the citations they refer to by number.
  const Drop drops[] = {
      [](ev1::Finished& f) {
        for (auto& c : *f.mutable_citations()) c.clear_quote();
      },
      [](ev1::Finished& f) { f.clear_charts(); },
      [](ev1::Finished& f) {
        for (auto& d : *f.mutable_documents()) {
          d.clear_logo();
          d.clear_pictures();
        }
      },
      [](ev1::Finished& f) {
        f.clear_citations();
        f.clear_blocks();
      },
      [](ev1::Finished& f) { f.clear_documents(); },
  };
  for (Drop drop : drops) {
    drop(*finished);
    auto text = StoredFinished(*finished);
    if (!text) return base::Fail(text.error());
    content.set_sources_json(std::move(*text));
    if (Fits(content)) return {};
  }
  // Last, the answer's tail, on a whole character.
  const size_t excess = content.ByteSizeLong() - kMaxTurnSize;
  const std::string& answer = content.answer();
  // With 300 bytes too many, an answer of 1000 bytes keeps 700; one no longer than the excess is
  // emptied, without the subtraction wrapping.
  const size_t keep = answer.size() > excess ? answer.size() - excess : 0;
  // A cut inside a character leaves a broken sequence at the end, which is dropped here.
  content.set_answer(DropInvalidUtf8(std::string_view(answer).substr(0, keep)));
  return {};
}

}  // namespace ostrel::engine
