/*
 * Checks the content keys, the chunk windows, the UTC day in the chunk context and the context
 * markers. Expected keys are built from an Address with literal pipeline names, so renaming a
 * pipeline constant, which would change stored identifiers, fails here. The chunk cases sit on the
 * window limits, where an error of one shows.
 */
#include "ingest/keys.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/utf8.h"
#include "ingest/markers.h"
#include "ingest/sealed.h"

namespace ostrel::ingest {
namespace {

constexpr char kOrg[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(Keys, Hashes) {
  EXPECT_EQ(Hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::string h = Hash("content");
  EXPECT_EQ(FileID(kOrg, h), (Address{kOrg, "file", h}.ID()));
  EXPECT_NE(FileID(kOrg, h), FileID("another-org", h));
  // Without a render hash the text decides; with one the text is not used.
  EXPECT_EQ(PageKey(kOrg, "", "same text"), PageKey(kOrg, "", "same text"));
  EXPECT_EQ(PageKey(kOrg, "", "same text"), (Address{kOrg, "page", Hash("same text")}.ID()));
  EXPECT_NE(PageKey(kOrg, "", "same text"), PageKey(kOrg, "", "other text"));
  std::string render(64, 'a');
  // With a render hash given, different texts must share one key.
  EXPECT_EQ(PageKey(kOrg, render, "one"), PageKey(kOrg, render, "two"));
  EXPECT_EQ(TextHash("ctx ", "text"), base::Sha256Hex("ctx text"));
}

TEST(Chunks, Windows) {
  EXPECT_TRUE(Chunks("").empty());
  EXPECT_TRUE(Chunks(" \n\t ").empty());
  EXPECT_EQ(Chunks("  one chunk \n"), std::vector<std::string>{"one chunk"});
  std::string x4000(4000, 'x');
  // Exactly one full window must not start a second one.
  EXPECT_EQ(Chunks(x4000), std::vector<std::string>{x4000});
  std::string t4001;
  // Varying letters make a window that starts one place off compare unequal.
  for (int i = 0; i < 4001; ++i) t4001 += static_cast<char>('a' + i % 26);
  auto two = Chunks(t4001);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], t4001.substr(0, 4000));
  EXPECT_EQ(two[1], t4001.substr(3600));
  std::string accents;
  // Each accented letter takes two bytes in UTF-8, so these 8000 bytes fit one window only if code
  // points are counted.
  for (int i = 0; i < 4000; ++i) accents += "é";
  EXPECT_EQ(Chunks(accents).size(), 1u);
  // n > 4000 code points: 1 + ceil((n - 4000) / 3600) windows.
  for (size_t n : {7600u, 7601u, 11200u, 20000u}) {
    // Adding 3599 before dividing rounds up: 7600 gives 2 windows, 7601 and 11200 give 3, 20000
    // gives 6.
    EXPECT_EQ(Chunks(std::string(n, 'y')).size(), 1 + (n - 4000 + 3599) / 3600) << n;
  }
  // A blank window in the middle is skipped.
  std::string gap = std::string(3600, 'a') + std::string(4000, ' ') + std::string(100, 'b');
  // The windows start at 0, 3600 and 7200. The second holds only blanks, and the others lose
  // theirs to trimming.
  auto skipped = Chunks(gap);
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_EQ(skipped[0], std::string(3600, 'a'));
  EXPECT_EQ(skipped[1], std::string(100, 'b'));
}

TEST(ChunkContext, UtcDay) {
  using namespace std::chrono;
  // 01:30 on 2024-03-05 at UTC+2 is 23:30 on 2024-03-04 in UTC.
  sys_time<minutes> t = sys_days{2024y / March / 4} + 23h + 30min;
  EXPECT_EQ(ChunkContext("a/b.pdf", t), "Document: a/b.pdf | 2024-03-04\n\n");
}

TEST(Markers, UnmarkedAndInherited) {
  auto ctx = base::Context::Background();
  EXPECT_EQ(Indexing(ctx), "");
  EXPECT_TRUE(IndexedPages(ctx).empty());
  EXPECT_FALSE(ReadsAttachment(ctx));
  // The three markers are nested to show that adding one keeps those set before it, and a child
  // context made for cancellation must still see them all.
  auto marked = WithAttachment(WithIndexedPages(WithIndexing(ctx, "f"), {{{"f", 2}, "k"}}));
  auto [child, cancel] = base::WithCancel(marked);
  EXPECT_EQ(Indexing(child), "f");
  EXPECT_EQ(IndexedPages(child), (std::vector<IndexedPage>{{{"f", 2}, "k"}}));
  EXPECT_TRUE(ReadsAttachment(child));
  cancel();
}

}  // namespace
}  // namespace ostrel::ingest
