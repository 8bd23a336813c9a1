/*
 * Runs ReadWithAttachments on small in-memory files, with types taken from file names through
 * TypeOf, and checks pages, error kinds and exact messages. The limit cases sit at or just past
 * each bound, so a comparison off by one shows up.
 */
#include "ingest/read.h"

#include <gtest/gtest.h>

#include "ingest/limits.h"

namespace ostrel::ingest {
namespace {

// Keeps the type and drops the second half of the pair.
Type TypeNamed(std::string_view name) { return TypeOf(name).first; }

TEST(ReadWithAttachments, NotReadLocally) {
  for (std::string_view name : {"a.pdf", "a.png", "a.mp3", "a.html", "a.rtf", "a.epub", "a.odt"}) {
    Type type = TypeNamed(name);
    // The data would read well as plain text, so the refusal can come only from the type.
    auto got = ReadWithAttachments(type, "text");
    ASSERT_FALSE(got.has_value()) << name;
    EXPECT_TRUE(got.error().Is(kErrUnreadable));
    EXPECT_EQ(got.error().Message(),
              "the file cannot be read: " + type.media_type + " is not read locally");
  }
}

TEST(ReadWithAttachments, SizeLimits) {
  // Tested before unwrapping: a signed text over the limit is too long.
  std::string big(kMaxFileBytes + 1, 'a');
  for (std::string_view name : {"a.txt", "a.txt.p7m"}) {
    auto got = ReadWithAttachments(TypeNamed(name), big);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(kErrTooLong)) << name;
    EXPECT_EQ(got.error().Message(), "the file has more than 1000 pages or 64 MB");
  }
  // Text over kMaxTextBytes after decoding.
  auto over = ReadWithAttachments(TypeNamed("a.txt"), std::string(kMaxTextBytes + 1, 'a'));
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().Is(kErrTooLong));
  // At the limit it is paged: 1000 full pages.
  auto at = ReadWithAttachments(TypeNamed("a.txt"), std::string(kMaxTextBytes, 'a'));
  ASSERT_TRUE(at.has_value());
  // Without line ends each page fills its 4096 bytes, so the largest text allowed makes exactly
  // the largest number of pages allowed.
  EXPECT_EQ(at->pages.size(), kMaxPages);
  // At the limit, but more than 1000 pages (50 short lines a page).
  std::string lines;
  while (lines.size() + 2 <= kMaxTextBytes) lines += "a\n";
  // A page of these lines holds only 100 bytes, so the text passes the byte limit and fails on the
  // page count, which is known only after paging.
  auto many = ReadWithAttachments(TypeNamed("a.md"), lines);
  ASSERT_FALSE(many.has_value());
  EXPECT_TRUE(many.error().Is(kErrTooLong));
}

TEST(ReadWithAttachments, TextAndMarkdown) {
  struct Case {
    std::string_view name;
    std::string data;
    std::string want;
  };
  // A lone carriage return stays, while one before a line feed goes. The third text has a UTF-8
  // mark but a byte that is not valid UTF-8, and still comes out as é. The last is little-endian
  // UTF-16 with an upper-case extension, given an explicit length because it contains zero bytes.
  const Case cases[] = {
      {"a.txt", "one\r\ntwo\rthree\r\n", "one\ntwo\rthree\n"},
      {"a.md", "# *Title*\r\n\r\n| a |\n", "# *Title*\n\n| a |\n"},
      {"a.txt",
       "\xEF\xBB\xBF"
       "caf\xE9",
       "café"},
      {"a.TXT", std::string("\xFF\xFEh\0i\0", 6), "hi"},
  };
  for (const Case& c : cases) {
    auto got = ReadWithAttachments(TypeNamed(c.name), c.data);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->pages, std::vector<std::string>{c.want});
    EXPECT_TRUE(got->attachments.empty());
  }
}

TEST(ReadWithAttachments, Unreadable) {
  struct Case {
    std::string data;
    std::string message;
  };
  // Blank and empty texts decode without error and are refused only after paging; the zero byte is
  // refused by the decoding.
  const Case cases[] = {
      {" \n\t\n  \r\n", "the file cannot be read: no text"},
      {"", "the file cannot be read: no text"},
      {std::string("a\0b", 3), "the file cannot be read: binary data"},
  };
  for (const Case& c : cases) {
    auto got = ReadWithAttachments(TypeNamed("x.txt"), c.data);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(kErrUnreadable));
    EXPECT_EQ(got.error().Message(), c.message);
  }
}

TEST(Content, UnsignedBytesUnchanged) {
  std::string data("\x00\x01 bytes", 8);
  // A PDF is refused by ReadWithAttachments, but Content does not ask whether a type is read
  // locally.
  EXPECT_EQ(Content(TypeNamed("a.pdf"), data).value(), data);
}

}  // namespace
}  // namespace ostrel::ingest
