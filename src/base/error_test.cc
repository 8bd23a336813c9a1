/*
 * Checks how kinds, messages and RPC data show through wraps, joins and causes, and that code
 * names convert both ways. Most cases build a small error tree and read it from the outermost
 * error, as a caller would.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace ostrel::base {
namespace {

// Two separate objects, since kinds match by address and not by name.
constexpr ErrorKind kMissing{"missing"};
constexpr ErrorKind kOther{"other"};

TEST(Error, WrapKeepsKindAndReadsAsChain) {
  Error e = Error(kMissing, "cloud.api is required").Wrap("load config");
  EXPECT_EQ(e.Message(), "load config: cloud.api is required");
  EXPECT_TRUE(e.Is(kMissing));
  EXPECT_FALSE(e.Is(kOther));
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->Message(), "cloud.api is required");
}

TEST(Error, JoinLooksIntoEveryMember) {
  Error e = Error::Join({Error("a"), Error(kOther), Error("c")});
  EXPECT_EQ(e.Message(), "a\nother\nc");
  EXPECT_TRUE(e.Is(kOther));
  EXPECT_EQ(e.joined().size(), 3u);
  // A join of one is that error itself, so no newline or extra level appears.
  EXPECT_EQ(Error::Join({Error("only")}).Message(), "only");
}

TEST(Error, RpcCodeFoundThroughWraps) {
  // Marked before wrapping: the mark has to sit on the RPC node, which is where remote() looks.
  Error rpc = Error::Rpc(Code::kNotFound, "no such thing", {{"x.Y", "\x01"}}).MarkRemote();
  Error e = rpc.Wrap("read");
  EXPECT_EQ(e.code(), Code::kNotFound);
  EXPECT_EQ(e.rpc_message(), "no such thing");
  EXPECT_EQ(e.Message(), "read: not_found: no such thing");
  EXPECT_TRUE(e.remote());
  ASSERT_EQ(e.details().size(), 1u);
  EXPECT_EQ(e.details()[0].type, "x.Y");
  EXPECT_FALSE(Error("plain").code().has_value());
  EXPECT_FALSE(Error::Rpc(Code::kInternal, "x").remote());
}

TEST(Error, CausedHasBothKinds) {
  Error e = Error::Caused(kOther, "refused", Error(kMissing));
  EXPECT_EQ(e.Message(), "refused");
  EXPECT_TRUE(e.Is(kOther));
  EXPECT_TRUE(e.Is(kMissing));
}

TEST(Code, NamesRoundTrip) {
  // Code 0 is left out because its name is empty and does not convert back.
  for (int i = 1; i <= 16; ++i) {
    auto c = static_cast<Code>(i);
    EXPECT_EQ(CodeFromName(CodeName(c)), c);
  }
  EXPECT_EQ(CodeName(Code::kUnauthenticated), "unauthenticated");
  EXPECT_FALSE(CodeFromName("nope").has_value());
  EXPECT_FALSE(CodeFromName("").has_value());
}

}  // namespace
}  // namespace ostrel::base

namespace ostrel::base {
namespace {

TEST(Error, CausedByKeepsOwnMessageAndCauseKinds) {
  // Static, so that the address kept in the error stays valid.
  constexpr static ErrorKind kCloud{"cloud"};
  Error e = Error::Rpc(Code::kNotFound, "gone").CausedBy(Error(kCloud).Wrap("call"));
  EXPECT_EQ(e.Message(), "not_found: gone");
  EXPECT_EQ(e.code(), Code::kNotFound);
  EXPECT_TRUE(e.Is(kCloud));
  ASSERT_NE(e.cause(), nullptr);
  // The cause keeps its own wrap text, although the outer message shows none of it.
  EXPECT_EQ(e.cause()->Message(), "call: cloud");
}

}  // namespace
}  // namespace ostrel::base
