/*
 * Checks which tools, prompt and decision handling Toolset produces, and the shared helpers of the
 * tools: targets, request ids, failure results, pending calls and argument decoding. The toolsets
 * are inspected but their tools are not executed, so a client with a dummy token is enough.
 * Expected names and texts are written out by hand, so a change of wording or tool order must be
 * repeated here. The request id test also runs Python for a second implementation to compare with.
 */
#include "studio/toolset.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/run.h"
#include "cloud/errors.h"
#include "ingest/python_test.h"
#include "studio/tool.h"

namespace ostrel::studio {
namespace {

// Gives a fixed token, so a client can be built without a signed-in user.
class NoToken : public cloud::Credentials {
 public:
  base::Result<std::string> Token(const base::Context&) override { return "t"; }
};

// Answers the same name for every id. Toolset tests just whether sources are present, so the name
// plays no part in these tests.
class OneName : public SourceFiles {
 public:
  base::Result<std::string> Name(const base::Context&, const std::string&) override {
    return "a.png";
  }
};

// A client that is never called: building a toolset makes no cloud call.
cloud::Client Client() {
  auto c = cloud::New({.api = "http://127.0.0.1:9",
                       .credentials = std::make_shared<NoToken>(),
                       .desktop_version = "1"});
  EXPECT_TRUE(c.has_value());
  return *c;
}

// Keeps the order of the list, so comparing the result checks the order in which tools are offered
// as well as their names.
std::vector<std::string> Names(const agent::Toolset& set) {
  std::vector<std::string> names;
  for (const auto& t : set.deferred) names.push_back(t.definition.name);
  return names;
}

// Covers three of the four lists: writable without sources, writable with sources, and read-only.
// In the first, the options left out take their defaults, which means writes are on and sources
// are null.
TEST(Toolset, OffersTheToolsDeferredWithTheirStageAndDetail) {
  agent::Toolset set = Toolset({.cloud = Client(), .organization = "org"});
  const std::vector<std::string> reads{"list_datasets",      "get_dataset",
                                       "list_dataset_files", "get_dataset_file",
                                       "read_document_page", "get_models"};
  // The read tools come first and the writes follow in the order of the tool table, so a new tool
  // must be added here at the same position.
  std::vector<std::string> all = reads;
  for (std::string w :
       {"get_download_link", "save_dataset", "ask_review", "review_dataset_files", "save_labels",
        "save_annotations", "update_document_page", "retry_ocr", "auto_annotate",
        "create_dataset_version", "create_export", "train_model", "delete_from_studio",
        "cancel_training"}) {
    all.push_back(w);
  }
  EXPECT_EQ(Names(set), all);
  // The upload card comes only with the source files it may propose, before the review card.
  std::vector<std::string> with_sources = all;
  with_sources.insert(std::find(with_sources.begin(), with_sources.end(), "ask_review"),
                      "ask_upload");
  EXPECT_EQ(
      Names(Toolset(
          {.cloud = Client(), .organization = "org", .sources = std::make_shared<OneName>()})),
      with_sources);
  // get_download_link is missing from this list although it sounds like a read, because the table
  // marks it as a write.
  EXPECT_EQ(Names(Toolset({.cloud = Client(), .organization = "org", .read_only = true})), reads);
  // The Studio tools are handed over in the deferred list alone; the other fields of the toolset
  // stay empty.
  EXPECT_TRUE(set.tools.empty());
  EXPECT_FALSE(set.sources);
  EXPECT_EQ(set.reminder, "");
  for (const auto& t : set.deferred) {
    EXPECT_EQ(t.stage, "using_studio");
    // The step's detail is the tool's name whatever the arguments hold, even when they are not
    // JSON, so a dataset id does not show up in it.
    EXPECT_EQ(t.Detail(R"({"dataset_id":"x"})"), t.definition.name);
    EXPECT_EQ(t.Detail("not json"), t.definition.name);
  }
}

TEST(Toolset, ThePromptGrowsWithWritesAndSources) {
  const std::string section(kStudioSection);
  // Pins the exact length in bytes, so any edit of the section must update this number too.
  EXPECT_EQ(section.size(), 727u);
  EXPECT_EQ(section.substr(0, 9), "# Studio\n");
  struct Case {
    bool read_only;
    bool sources;
    std::string prompt;
  };
  // In the first case sources are given but the turn is read-only: the upload paragraph is added
  // inside the branch for writes, so the prompt stays at the bare section.
  const Case cases[] = {
      {true, true, section},
      {false, false, section + std::string(kWriteParagraph)},
      {false, true, section + std::string(kWriteParagraph) + std::string(kUploadParagraph)},
  };
  for (const auto& c : cases) {
    agent::Toolset set = Toolset({.cloud = Client(),
                                  .organization = "org",
                                  .read_only = c.read_only,
                                  .sources = c.sources ? std::make_shared<OneName>() : nullptr});
    EXPECT_EQ(set.prompt, c.prompt) << c.read_only << c.sources;
  }
  EXPECT_TRUE(kWriteParagraph.starts_with(" What Studio's tools create"));
  EXPECT_TRUE(kUploadParagraph.ends_with("and the user picks them in the card."));
}

// Makes a decision whose title contains quotes and whose arguments have unusual spacing, so the
// tests can see whether the title is escaped and the argument text is kept byte for byte. An empty
// connector marks the call as Studio's own.
agent::Decision DecisionOn(std::string tool, bool allow, std::string connector = {}) {
  agent::Decision d;
  d.call.tool = std::move(tool);
  d.call.title = "Read a \"dataset\"";
  d.call.arguments = R"({ "dataset_id" : "d1" })";
  d.call.connector_id = std::move(connector);
  d.allow = allow;
  return d;
}

TEST(Toolset, AnApprovedDecisionRunsItsRecordedArgumentsFirst) {
  agent::Toolset set = Toolset(
      {.cloud = Client(), .organization = "org", .decision = DecisionOn("get_dataset", true)});
  ASSERT_TRUE(set.prefetch);
  EXPECT_EQ(set.context, "");
  std::vector<std::pair<std::string, std::string>> calls;
  // The prefetch receives a runner that records the tool and arguments and returns an empty
  // result. The tool's own body does not run, so neither a bound context nor the cloud is needed.
  auto status = set.prefetch([&](const agent::Tool& tool, std::string_view arguments) {
    calls.emplace_back(tool.definition.name, std::string(arguments));
    return base::Result<agent::ToolResult>(agent::ToolResult{});
  });
  EXPECT_TRUE(status.has_value());
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, "get_dataset");
  // The spaces inside the braces survive, which shows that the arguments are passed on as recorded
  // and not parsed and written again.
  EXPECT_EQ(calls[0].second, R"({ "dataset_id" : "d1" })");
}

TEST(Toolset, ADeclinedDecisionAddsTheNote) {
  agent::Decision d = DecisionOn("get_dataset", false);
  agent::Toolset set = Toolset({.cloud = Client(), .organization = "org", .decision = d});
  EXPECT_FALSE(set.prefetch);
  EXPECT_EQ(set.context, agent::DeclinedNote(d.call));
  // The quotes of the title appear escaped in the note, so they cannot be mistaken for the end of
  // the quoted title.
  EXPECT_NE(set.context.find(R"("Read a \"dataset\"")"), std::string::npos);
}

TEST(Toolset, OtherDecisionsChangeNothing) {
  struct Case {
    std::string name;
    agent::Decision decision;
    bool read_only;
  };
  // Each case misses one condition: the call has a connector id, the tool is not in the turn's
  // list, or the turn is read-only. Allowed and declined decisions are both tried, because they
  // would set different fields.
  const Case cases[] = {
      {"a connector's call", DecisionOn("get_dataset", true, "conn-1"), false},
      {"a connector's declined call", DecisionOn("get_dataset", false, "conn-1"), false},
      {"a tool not offered", DecisionOn("send_mail", true), false},
      {"upload card without sources", DecisionOn("ask_upload", false), false},
      {"read only", DecisionOn("get_dataset", true), true},
      {"read only, declined", DecisionOn("get_dataset", false), true},
  };
  for (const auto& c : cases) {
    agent::Toolset set = Toolset({.cloud = Client(),
                                  .organization = "org",
                                  .read_only = c.read_only,
                                  .decision = c.decision});
    EXPECT_FALSE(set.prefetch) << c.name;
    EXPECT_EQ(set.context, "") << c.name;
  }
}

TEST(Target, ShowsThreeNamesAndCountsTheRest) {
  struct Case {
    std::string container;
    std::vector<std::string> names;
    std::string text;
  };
  // Covers both sides of the limit: three names are shown in full without a count, while five give
  // three names and "+2". With an empty container the ": " is left out, and with neither container
  // nor names the text is empty.
  const Case cases[] = {
      {"", {}, ""},
      {"Cars", {}, "Cars"},
      {"D", {"a"}, "D: a"},
      {"D", {"a", "b", "c"}, "D: a, b, c"},
      {"Cars", {"a", "b", "c", "d", "e"}, "Cars: a, b, c, +2"},
      {"", {"a", "b", "c", "d"}, "a, b, c, +1"},
  };
  for (const auto& c : cases) EXPECT_EQ(Target(c.container, c.names), c.text) << c.text;
}

// Compares the ids with those of Python's uuid5 for the same seed and parts. The non-ASCII name
// checks that its UTF-8 bytes are hashed, and the empty last part still adds its separator, so the
// hashed text ends in a NUL.
TEST(RequestID, IsTheNameBasedUuidOfThePartsUnderTheSeed) {
  auto seed = base::Uuid::Parse("9f2c1e0a-3b4d-4c5e-8f60-7a8b9c0d1e2f");
  ASSERT_TRUE(seed.has_value());
  // The line breaks match those that Python's print writes after each id, so both outputs can be
  // compared as whole strings.
  std::string ours = RequestID(*seed, {"save_labels", "d1", "Café", ""}) + "\n" +
                     RequestID(*seed, {"create_dataset_version"}) + "\n";
  std::string python = ingest::testing::RunPython(
      "import uuid\n"
      "seed = uuid.UUID('9f2c1e0a-3b4d-4c5e-8f60-7a8b9c0d1e2f')\n"
      "print(uuid.uuid5(seed, '\\0'.join(['save_labels', 'd1', 'Caf\\u00e9', ''])))\n"
      "print(uuid.uuid5(seed, 'create_dataset_version'))\n",
      "");
  EXPECT_EQ(ours, python);
  // The parts stay apart: moving a NUL moves the id.
  EXPECT_NE(RequestID(*seed, {"ab", "c"}), RequestID(*seed, {"a", "bc"}));
  // The seed is part of the hash: equal parts under another namespace give another id.
  EXPECT_NE(RequestID(*seed, {"a"}), RequestID(base::Uuid::NewRandom(), {"a"}));
}

// Builds two records directly, as two turns would have them. Repeating the same creating call
// within one record gives the same id, while the other record, with its own random seed, gives a
// different one.
TEST(RequestID, IsStableWithinAToolsetAndNotAcross) {
  ToolsetRecord one{.options = {.cloud = Client()}, .seed = base::Uuid::NewRandom()};
  ToolsetRecord two{.options = {.cloud = Client()}, .seed = base::Uuid::NewRandom()};
  EXPECT_EQ(one.RequestID({"create_export", "{}"}), one.RequestID({"create_export", "{}"}));
  EXPECT_NE(one.RequestID({"create_export", "{}"}), two.RequestID({"create_export", "{}"}));
  // The text form of a UUID has 32 hex digits and 4 hyphens.
  EXPECT_EQ(one.RequestID({"x"}).size(), 36u);
}

// Runs errors through Failed and checks the failure code and the JSON text the model would read.
TEST(Failed, TurnsExpectedFailuresIntoResults) {
  // Both sentences are repeated from the implementation, where they are not visible to other
  // source files, so a change there must be made here too.
  constexpr std::string_view kUnavailable =
      "Ostrel Cloud did not complete the call. Try again later, or say Studio is unavailable.";
  constexpr std::string_view kSignedOut =
      "The user's session ended. Ask them to sign out in Settings, Account, and sign in again.";
  struct Case {
    std::string name;
    base::Error error;
    std::string code;
    std::string message;
  };
  using base::Code;
  using base::Error;
  // The wrapped cases show that the added text, "save" or "create", is left out of the sentence. A
  // kCanceled code sent by the cloud while the turn is still running is an ordinary failure,
  // unlike an ended context. The last case has no code and ends up as studio_unavailable.
  const Case cases[] = {
      {"refusal", Refusal(kNotReady, "The export is running."), "not_ready",
       "The export is running."},
      {"wrapped refusal", Refusal(kUnknownFiles, "No such files.").Wrap("save"), "unknown_files",
       "No such files."},
      {"outside", ErrOutside(), "outside_scope",
       "This item does not belong to the dataset or organization named. Look it up again in "
       "the dataset."},
      {"signed out", Error(cloud::kErrSignedOut), "signed_out", std::string(kSignedOut)},
      {"unauthenticated", Error::Rpc(Code::kUnauthenticated, "token"), "signed_out",
       std::string(kSignedOut)},
      {"invalid", Error::Rpc(Code::kInvalidArgument, "bad name").MarkRemote(), "rejected",
       "Ostrel Cloud refused the call: bad name"},
      {"exists", Error::Rpc(Code::kAlreadyExists, "taken"), "rejected",
       "Ostrel Cloud refused the call: taken"},
      {"precondition", Error::Rpc(Code::kFailedPrecondition, "not ready").Wrap("create"),
       "rejected", "Ostrel Cloud refused the call: not ready"},
      {"range", Error::Rpc(Code::kOutOfRange, "page"), "rejected",
       "Ostrel Cloud refused the call: page"},
      {"not found", Error::Rpc(Code::kNotFound, "no dataset"), "not_found",
       "Not found in the organization's Studio, or the user may not see it."},
      {"denied", Error::Rpc(Code::kPermissionDenied, "no"), "forbidden",
       "The user may not do this in the organization's Studio."},
      {"exhausted", Error::Rpc(Code::kResourceExhausted, "credits"), "limit_reached",
       "Ostrel Cloud refused the call, over a limit or the credits left: credits"},
      {"unavailable", Error::Rpc(Code::kUnavailable, "down"), "studio_unavailable",
       std::string(kUnavailable)},
      {"canceled by the cloud", Error::Rpc(Code::kCanceled, "stop"), "studio_unavailable",
       std::string(kUnavailable)},
      {"internal", Error::Rpc(Code::kInternal, "boom"), "studio_unavailable",
       std::string(kUnavailable)},
      {"no code", Error("connection refused"), "studio_unavailable", std::string(kUnavailable)},
  };
  for (const auto& c : cases) {
    // The background context does not end, so the check for an ended context lets these errors
    // through to Explain.
    auto r = Failed(base::Context::Background(), c.error);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->failure_code, c.code) << c.name;
    // The message is put between the quotes without escaping, so the cases must not contain quotes
    // or backslashes in their messages.
    EXPECT_EQ(r->content, R"({"error":")" + c.message + R"("})") << c.name;
  }
}

TEST(Failed, InvalidArgumentsAndAnEndedContextStayErrors) {
  // The kind is wrapped first, so this also checks that it is recognized below another error.
  auto invalid = Failed(base::Context::Background(),
                        base::Error(llm::kErrInvalidToolArguments).Wrap("decode"));
  ASSERT_FALSE(invalid.has_value());
  EXPECT_TRUE(invalid.error().Is(llm::kErrInvalidToolArguments));

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // By itself this error would become a studio_unavailable result. With the context canceled
  // beforehand, Failed returns the context's error instead, which is why the check below expects
  // kCanceled and not the RPC error.
  auto ended = Failed(ctx, base::Error::Rpc(base::Code::kUnavailable, "down"));
  ASSERT_FALSE(ended.has_value());
  EXPECT_TRUE(ended.error().Is(base::kCanceled));
}

// Wrapping is treated in two ways: an RPC error gives just its own message, while a plain error
// keeps the added text, as in "get: plain".
TEST(ConnectMessage, IsTheCloudsOwnMessage) {
  EXPECT_EQ(ConnectMessage(base::Error::Rpc(base::Code::kNotFound, "no such").Wrap("get")),
            "no such");
  EXPECT_EQ(ConnectMessage(base::Error("plain").Wrap("get")), "get: plain");
}

// The arguments must stay as the model wrote them, spaces included, because an approved call is
// repeated from this text in the next turn.
TEST(Pending, WaitsWithTheRawArguments) {
  auto r = Pending("cancel_training", "Cancel a training", R"({ "model_id":"m" })", "Cars", true,
                   agent::Cost{.credit_units = 30, .per_minute = true});
  EXPECT_EQ(r.content, R"({"status":"waiting for the user's approval"})");
  ASSERT_TRUE(r.pending.has_value());
  EXPECT_EQ(r.pending->tool, "cancel_training");
  EXPECT_EQ(r.pending->title, "Cancel a training");
  EXPECT_EQ(r.pending->arguments, R"({ "model_id":"m" })");
  EXPECT_EQ(r.pending->target, "Cars");
  EXPECT_TRUE(r.pending->destructive);
  EXPECT_EQ(r.pending->cost, (agent::Cost{.credit_units = 30, .per_minute = true}));
  // Toolset acts just on decisions whose call has an empty connector id, so a Studio call that
  // waits must leave it empty.
  EXPECT_EQ(r.pending->connector_id, "");
  EXPECT_EQ(r.failure_code, "");
  // Without a cost the field stays absent, which differs from a cost of zero.
  EXPECT_FALSE(Pending("t", "T", "{}", "", false, std::nullopt).pending->cost.has_value());
}

// A target for Decode with one field for each kind of limit: a 32-bit integer, a float and a
// string. The fields are optional so that a missing one can be told from an empty one.
struct Ranged {
  std::optional<int32_t> count;
  std::optional<float> threshold;
  std::optional<std::string> name;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("count", &Ranged::count),
                        json::Field("threshold", &Ranged::threshold),
                        json::Field("name", &Ranged::name));
  }
};

TEST(Decode, IsStrict) {
  struct Case {
    std::string raw;
    bool ok;
  };
  // The first case sits at the edge of what fits: 2147483647 is the largest int32_t, and 3.4e38
  // lies just below the largest float, about 3.403e38. One step further, 2147483648 or 3.5e38, is
  // refused and not clamped or rounded. Fractions for an integer, unknown fields, a second value
  // after the first, an overlong text and empty input are refused too.
  const Case cases[] = {
      {R"({"count": 2147483647, "threshold": 3.4e38, "name": ""})", true},
      {R"({"count": 2147483648})", false},
      {R"({"count": -2147483649})", false},
      {R"({"count": 1.5})", false},
      {R"({"threshold": 3.5e38})", false},
      {R"({"other": 1})", false},
      {R"({} {})", false},
      {R"({"name": ")" + std::string(65536, 'a') + R"("})", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // A fresh target for each case, so a value decoded earlier cannot carry over.
    Ranged r;
    auto s = Decode(c.raw, &r);
    EXPECT_EQ(s.has_value(), c.ok) << c.raw.substr(0, 60);
    if (!s) {
      EXPECT_TRUE(s.error().Is(llm::kErrInvalidToolArguments));
    }
  }
  // An empty string that was sent stays a value, while a field left out is nullopt, so a tool can
  // tell "set this to empty" from "not mentioned".
  Ranged given, absent;
  ASSERT_TRUE(Decode(R"({"name": ""})", &given).has_value());
  ASSERT_TRUE(Decode("{}", &absent).has_value());
  EXPECT_EQ(given.name, std::optional<std::string>(""));
  EXPECT_EQ(absent.name, std::nullopt);
}

}  // namespace
}  // namespace ostrel::studio
