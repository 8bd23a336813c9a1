/*
 * Checks the error helpers by code and exact message text. The tables pair each input error with
 * the result expected, and the CloudFailure table adds one of three contexts on a fake clock, so
 * expiry needs no real waiting.
 */
#include "engine/errors.h"

#include <gtest/gtest.h>

#include "cloud/errors.h"

namespace ostrel::engine {
namespace {

using base::Code;
using base::Error;

// The near misses each break one rule of a tag: a single word, a capital letter, a space instead
// of the colon, and an error that is no RPC error. Wrapping an RPC error must leave its tag
// readable.
TEST(ErrorCode, ReadsTheFailureTag) {
  struct Case {
    Error err;
    std::string tag;
  } cases[] = {
      {Failed(Code::kInvalidArgument, "question_length",
              "the question must have 1 to 20,000 characters"),
       "question_length"},
      {Error::Rpc(Code::kFailedPrecondition, "unsupported_version"), "unsupported_version"},
      {Error::Rpc(Code::kFailedPrecondition, "unsupported_version: update the app"),
       "unsupported_version"},
      {Error::Rpc(Code::kNotFound, "missing: one word is no tag"), ""},
      {Error::Rpc(Code::kNotFound, "Question_length: capitals"), ""},
      {Error::Rpc(Code::kNotFound, "question_length is not followed by a colon"), ""},
      {Error::Rpc(Code::kNotFound, "question_length: x").Wrap("wrapped"), "question_length"},
      {Error("question_length: not an rpc error"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorCode(c.err), c.tag) << c.err.Message();
}

TEST(Failed, JoinsTagAndMessage) {
  Error e = Failed(Code::kInvalidArgument, "question_length", "too long");
  EXPECT_EQ(e.code(), Code::kInvalidArgument);
  EXPECT_EQ(e.rpc_message(), "question_length: too long");
}

// The original text "disk on fire" must not show in the message the app receives.
TEST(Internal, HidesTheFailure) {
  Error e = Internal(Error("disk on fire"));
  EXPECT_EQ(e.code(), Code::kInternal);
  EXPECT_EQ(e.rpc_message(), "the engine could not complete the request");
}

TEST(CloudFailure, OrderOfTests) {
  auto clock = std::make_shared<base::FakeClock>();
  base::Context live = base::WithClock(base::Context::Background(), clock);
  auto [timed, cancel_timed] = base::WithTimeout(live, std::chrono::seconds(1));
  // Moves two seconds on, beyond the one-second timeout, so `timed` has expired; `live` has no
  // deadline and can still serve as the parent of `canceled`.
  clock->Advance(std::chrono::seconds(2));
  auto [canceled, cancel] = base::WithCancel(live);
  cancel();

  // Used with both `timed` and `live`: the same error gives kDeadlineExceeded under the first and
  // kUnavailable under the second, which shows that the context is tested before the code.
  Error unavailable = Error::Rpc(Code::kUnavailable, "down").MarkRemote();
  struct Case {
    const base::Context* ctx;
    Error err;
    Code code;
    std::string message;
  } cases[] = {
      {&timed, unavailable, Code::kDeadlineExceeded, "the request ran out of time"},
      {&canceled, Error(base::kCanceled), Code::kCanceled, "the request was canceled"},
      {&live, Error(cloud::kErrSignedOut).Wrap("complete"), Code::kUnauthenticated,
       "sign in with your Ostrel AI account"},
      {&live, Error("dial tcp: refused"), Code::kInternal,
       "the engine could not complete the request"},
      {&live, Error::Rpc(Code::kUnknown, ""), Code::kUnavailable, "Ostrel Cloud cannot be reached"},
      {&live, Error::Rpc(Code::kDeadlineExceeded, "slow"), Code::kUnavailable,
       "Ostrel Cloud cannot be reached"},
      {&live, unavailable, Code::kUnavailable, "Ostrel Cloud cannot be reached"},
      {&live, Error::Rpc(Code::kNotFound, "no such dataset").MarkRemote(), Code::kNotFound,
       "no such dataset"},
  };
  for (const auto& c : cases) {
    Error got = CloudFailure(*c.ctx, c.err);
    EXPECT_EQ(got.code(), c.code) << c.err.Message();
    EXPECT_EQ(got.rpc_message(), c.message) << c.err.Message();
  }
  cancel_timed();
}

}  // namespace
}  // namespace ostrel::engine
