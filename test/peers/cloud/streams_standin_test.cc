// The three server streams of the cloud (Complete, ConvertFile, WatchChanges) against a stand-in
// served by the Connect peer: a whole answer, the cloud's refusals as each adapter maps them, a
// connection dropped mid-stream (an error, never a truncated success), a cancellation mid-stream
// that reaches the server, and a server too slow for the caller's deadline.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "cloud/client.h"
#include "cloud/convert.h"
#include "cloud/errors.h"
#include "cloud/inference.h"
#include "llm/model.h"
#include "standin.h"

namespace ostrel::cloud {
namespace {

using ::testing::ElementsAre;

class FixedToken : public Credentials {
 public:
  base::Result<std::string> Token(const base::Context&) override { return std::string("tok"); }
};

// What one stream gave: its error (none for success) and the events the caller saw.
struct Outcome {
  std::optional<base::Error> error;
  std::vector<std::string> seen;
  std::string answer;
};

class StreamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c =
        New(Options{.api = standin_.base_url(), .credentials = std::make_shared<FixedToken>()});
    ASSERT_TRUE(c) << c.error().Message();
    client_.emplace(std::move(*c));
  }

  static Organization Mode(std::string mode) {
    return [mode](const base::Context&) -> base::Result<std::string> { return mode; };
  }

 public:
  // Each runs one stream; `stop` runs after each event the caller sees.
  Outcome Complete(const base::Context& ctx, const std::string& mode,
                   std::function<void()> stop = {}) {
    Outcome out;
    auto watched = llm::WithContentWatch(ctx, [&](std::string_view text) {
      out.seen.emplace_back(text);
      if (stop) stop();
    });
    std::vector<llm::Message> messages = {{"user", "hi"}};
    auto answer =
        cloud::Completer(*client_, Mode(mode), "", false)->Complete(watched, messages, {}, {});
    if (answer) {
      out.answer = answer->content;
    } else {
      out.error = answer.error();
    }
    return out;
  }

  Outcome Convert(const base::Context& ctx, const std::string& mode,
                  std::function<void()> stop = {}) {
    Outcome out;
    Conversion done =
        Converter(*client_, Mode(mode))
            .Convert(ctx, "application/pdf", "%PDF", {},
                     [&](int index, const ingest::DocumentPage& page) {
                       out.seen.push_back(std::to_string(index) + ":" + page.markdown);
                       if (stop) stop();
                     });
    out.answer = std::to_string(done.page_count);
    if (!done.status) out.error = done.status.error();
    return out;
  }

  Outcome Watch(const base::Context& ctx, const std::string& mode,
                std::function<void()> stop = {}) {
    Outcome out;
    v2::WatchChangesRequest req;
    req.set_organization_id(mode);
    auto stream = client_->Records().WatchChanges(ctx, req);
    if (!stream) {
      out.error = stream.error();
      return out;
    }
    while (stream->Next()) {
      const auto& e = stream->message();
      out.seen.push_back(e.has_ping() ? "ping" : e.cursor());
      if (stop) stop();
    }
    if (!stream->status()) out.error = stream->status().error();
    return out;
  }

 protected:
  // The stand-in's record of the stream that just ended.
  nlohmann::json Ended() { return standin_.NextRequest(); }

  peers::StandIn standin_{"streams_standin.mjs"};
  std::optional<Client> client_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(StreamsTest, WholeAnswers) {
  Outcome complete = Complete(ctx_, "ok");
  ASSERT_FALSE(complete.error) << complete.error->Message();
  EXPECT_EQ(complete.answer, "done");
  EXPECT_THAT(complete.seen, ElementsAre("part0 ", "part0 part1 "));  // the text so far
  Outcome convert = Convert(ctx_, "ok");
  ASSERT_FALSE(convert.error) << convert.error->Message();
  EXPECT_EQ(convert.answer, "3");
  EXPECT_THAT(convert.seen, ElementsAre("0:page 0", "1:page 1", "2:page 2"));
  Outcome watch = Watch(ctx_, "ok");
  ASSERT_FALSE(watch.error) << watch.error->Message();
  EXPECT_THAT(watch.seen, ElementsAre("c0", "ping", "c2"));
  for (const char* procedure : {"Complete", "ConvertFile", "WatchChanges"}) {
    nlohmann::json ended = Ended();
    EXPECT_EQ(ended["procedure"], procedure);
    EXPECT_EQ(ended["aborted"], false);
  }
}

TEST_F(StreamsTest, RefusalsAreMappedByEachAdapter) {
  struct Case {
    std::string mode;
    base::Code code;
    const base::ErrorKind* complete_kind;  // null: the cloud's error unchanged
    bool convert_signed_out;
  } cases[] = {
      {"error:Unauthenticated", base::Code::kUnauthenticated, &kErrSignedOut, true},
      {"error:InvalidArgument", base::Code::kInvalidArgument, &llm::kErrRequestRejected, false},
      {"error:ResourceExhausted", base::Code::kResourceExhausted, &llm::kErrTokenLimit, false},
      {"error:Unavailable", base::Code::kUnavailable, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Outcome complete = Complete(ctx_, c.mode);
    ASSERT_TRUE(complete.error);
    EXPECT_EQ(complete.error->code(), c.code);
    EXPECT_TRUE(complete.error->remote());
    if (c.complete_kind != nullptr) {
      EXPECT_TRUE(complete.error->Is(*c.complete_kind)) << complete.error->Message();
    }
    Outcome convert = Convert(ctx_, c.mode);
    ASSERT_TRUE(convert.error);
    EXPECT_EQ(convert.error->code(), c.code);
    EXPECT_EQ(convert.error->Is(kErrSignedOut), c.convert_signed_out);
    EXPECT_FALSE(convert.error->Is(kErrNotSent));
    EXPECT_EQ(convert.answer, "3");  // the count that came before the refusal
    Outcome watch = Watch(ctx_, c.mode);
    ASSERT_TRUE(watch.error);
    EXPECT_EQ(watch.error->code(), c.code);
    EXPECT_THAT(watch.seen, ElementsAre("c0"));
    for (int i = 0; i < 3; ++i) Ended();
  }
}

TEST_F(StreamsTest, AStreamCutMidwayIsAnError) {
  Outcome complete = Complete(ctx_, "cut");
  ASSERT_TRUE(complete.error) << "a cut completion succeeded with " << complete.answer;
  EXPECT_FALSE(complete.error->remote());
  EXPECT_FALSE(complete.error->Is(llm::kErrInvalidCompletion)) << complete.error->Message();
  EXPECT_EQ(complete.seen.size(), 2u);

  Outcome convert = Convert(ctx_, "cut");
  ASSERT_TRUE(convert.error);
  EXPECT_FALSE(convert.error->Is(kErrNotSent));
  EXPECT_THAT(convert.seen, ElementsAre("0:page 0"));  // handed pages stay handed
  EXPECT_EQ(convert.answer, "3");

  Outcome watch = Watch(ctx_, "cut");
  ASSERT_TRUE(watch.error);
  EXPECT_THAT(watch.seen, ElementsAre("c0", "ping"));
  for (int i = 0; i < 3; ++i) Ended();
}

TEST_F(StreamsTest, CancellationMidStreamReachesTheServer) {
  using Run =
      Outcome (StreamsTest::*)(const base::Context&, const std::string&, std::function<void()>);
  for (Run run : {&StreamsTest::Complete, &StreamsTest::Convert, &StreamsTest::Watch}) {
    auto [ctx, cancel] = base::WithCancel(ctx_);
    Outcome out = (this->*run)(ctx, "drip", cancel);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->code(), base::Code::kCanceled) << out.error->Message();
    EXPECT_FALSE(out.error->remote());
    EXPECT_FALSE(out.error->Is(kErrNotSent));
    EXPECT_EQ(out.seen.size(), 1u);
    nlohmann::json ended = Ended();
    EXPECT_EQ(ended["mode"], "drip");
    EXPECT_EQ(ended["aborted"], true);  // the server's stream ended with the caller's
  }
}

TEST_F(StreamsTest, ASlowServerMeetsTheCallersDeadline) {
  using Run =
      Outcome (StreamsTest::*)(const base::Context&, const std::string&, std::function<void()>);
  // A first stream starts the stand-in's server code, so the deadline measures the stream.
  ASSERT_FALSE(Complete(ctx_, "ok").error);
  Ended();
  // The first event came: a text, the page count (no page yet), a cursor.
  struct Case {
    Run run;
    size_t seen;
  } cases[] = {{&StreamsTest::Complete, 1}, {&StreamsTest::Convert, 0}, {&StreamsTest::Watch, 1}};
  for (const Case& c : cases) {
    // Long enough for the first event to arrive on a loaded machine; the server then stalls.
    auto [ctx, cancel] = base::WithTimeout(ctx_, std::chrono::milliseconds(2500));
    Outcome out = (this->*c.run)(ctx, "slow", {});
    cancel();
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->code(), base::Code::kDeadlineExceeded) << out.error->Message();
    EXPECT_EQ(out.seen.size(), c.seen);
    EXPECT_EQ(Ended()["aborted"], true);
  }
}

}  // namespace
}  // namespace ostrel::cloud
