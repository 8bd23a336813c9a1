/*
 * Checks that a skip error carries its message and reason, also through a wrap, and that
 * SkipReason goes by the error's kind and not by its text.
 */
#include "studio/upload.h"

#include <gtest/gtest.h>

namespace ostrel::studio {
namespace {

TEST(SkippedFileError, CarriesItsReasonByKind) {
  struct Case {
    const base::ErrorKind& reason;
    std::string code;
  } cases[] = {
      {kUnsupportedType, "unsupported_type"},
      {kUnreadable, "unreadable"},
      {kEmpty, "empty"},
      {kTooLarge, "too_large"},
      {kContentMismatch, "content_mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    base::Error skip = SkippedFileError(c.reason);
    EXPECT_EQ(skip.Message(), "the file is not uploaded: " + c.code);
    EXPECT_TRUE(skip.Is(kSkippedFile));
    EXPECT_EQ(SkipReason(skip), c.code);
    // A caller's wrap keeps the skip and its reason.
    EXPECT_EQ(SkipReason(skip.Wrap("upload scan.png")), c.code);
  }
}

TEST(SkippedFileError, IsToldByKindNotText) {
  // The same words as a real skip, but without the kind.
  EXPECT_EQ(SkipReason(base::Error("the file is not uploaded: empty")), "");
  // A bare reason is not enough either: SkipReason first asks for kSkippedFile, which only
  // SkippedFileError adds around it.
  EXPECT_EQ(SkipReason(base::Error(kEmpty)), "");
  EXPECT_EQ(SkipReason(base::Error::Rpc(base::Code::kNotFound, "empty")), "");
}

}  // namespace
}  // namespace ostrel::studio
