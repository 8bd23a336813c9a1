/*
 * Pins the stored form of the records: the Base64 of Bytes, the JSON keys and their order, the
 * pipeline names, and the payload that sealing and opening give back. Expected values are written
 * out literally, so a change to the format or to an address fails here.
 */
#include "ingest/records.h"

#include <gtest/gtest.h>

#include <map>

namespace ostrel::ingest {
namespace {

TEST(Bytes, StandardBase64) {
  struct Case {
    std::string bytes;
    std::string json;
  };
  // Lengths of zero to three bytes cover each padding. The last case uses both special letters: FB
  // FF 00 splits into the six-bit values 62, 63, 60 and 0, which are "+", "/", "8" and "A".
  const Case cases[] = {
      {"", R"("")"},
      {"f", R"("Zg==")"},
      {"fo", R"("Zm8=")"},
      {"foo", R"("Zm9v")"},
      {std::string("\xFB\xFF\x00", 3), R"("+/8A")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::Marshal(Bytes{c.bytes}).value(), c.json);
    Bytes back;
    ASSERT_TRUE(json::Decode(c.json, &back)) << c.json;
    EXPECT_EQ(back.data, c.bytes) << c.json;
  }
  // Covers missing padding, the URL-safe alphabet, "=" in the wrong place or too often, white
  // space, two joined encodings and a number. " Zm9" has a valid length of four, so only the
  // alphabet test refuses it.
  for (std::string_view bad :
       {R"("Zg")", R"("-_8A")", R"("Zg=a")", R"("Z===")", R"(" Zm9")", R"("Zm9v\n")",
        R"("Zm\r\n9v")", R"("Zm9v====")", R"("Zg==Zm8=")", "12"}) {
    Bytes back;
    EXPECT_FALSE(json::Decode(bad, &back)) << bad;
  }
  Bytes null_bytes{"x"};
  ASSERT_TRUE(json::Decode("null", &null_bytes));
  EXPECT_TRUE(null_bytes.data.empty());
}

TEST(Records, JsonKeys) {
  Page page{.markdown = "m"};
  // An empty list of figures leaves its key out.
  EXPECT_EQ(json::Marshal(page).value(), R"({"markdown":"m"})");
  page.figures = {{.id = "f", .jpeg = {"ab"}}};
  EXPECT_EQ(json::Marshal(page).value(),
            R"({"markdown":"m","figures":[{"id":"f","jpeg":"YWI="}]})");
  Document doc{
      .pages = {{.markdown = "<p>", .source = "ocr", .render_hash = "h"}, {.source = "file"}}};
  // Angle brackets are written as escapes. An empty markdown keeps its key, while an empty
  // render_hash loses it.
  EXPECT_EQ(json::Marshal(doc).value(),
            R"({"pages":[{"markdown":"\u003cp\u003e","source":"ocr","render_hash":"h"},)"
            R"({"markdown":"","source":"file"}]})");
  Vectors v{.page_count = 2, .pages = {{.number = 1, .text_hash = "t", .chunks = {{"\x01"}}}}};
  EXPECT_EQ(json::Marshal(v).value(),
            R"({"page_count":2,"pages":[{"number":1,"text_hash":"t","chunks":["AQ=="]}]})");
  EXPECT_EQ(CardAddress("o", "h"), (Address{"o", "cards-v37/deepseek-v4.1-flash-1017", "h"}));
  EXPECT_EQ(DocumentAddress("o", "h").pipeline, "document-v1/page-v2/ovisocr3");
  EXPECT_EQ(PageAddress("o", "h").pipeline, "page-v2/ovisocr3");
  EXPECT_EQ(VectorsAddress("o", "h").pipeline, "vectors-v1/qwen3-embedding-8b-1024");
}

}  // namespace
}  // namespace ostrel::ingest

namespace ostrel::ingest {
namespace {

TEST(Records, VectorsSealedPageByPageAsTheGenericForm) {
  Vectors v{.page_count = 3};
  for (int p = 0; p < 3; ++p) {
    // Each page has a large chunk filled with its own number, zero bytes included, and a hash with
    // characters that JSON escapes, so mixed-up pages or a differing escape would change the
    // payload.
    v.pages.push_back({.number = p,
                       .text_hash = "<h" + std::to_string(p) + ">",
                       .chunks = {{std::string(4096, static_cast<char>(p))}, {"x"}}});
  }
  Address at = VectorsAddress("org", std::string(64, 'a'));
  auto parts = Seal(at, v);
  ASSERT_TRUE(parts);
  std::map<std::string, std::string> store;
  // Parts are kept by id, so the opening can ask for them in any order.
  for (const Part& p : *parts) store[p.id] = p.data;
  std::string payload;
  Opened o = OpenPayload(
      at,
      [&](std::string_view id) {
        auto it = store.find(std::string(id));
        return it == store.end() ? Got{} : Got{.data = it->second, .found = true};
      },
      &payload);
  ASSERT_FALSE(o.error);
  // The opened payload must equal the plain JSON of the whole record plus one line end, however it
  // was split into parts.
  EXPECT_EQ(payload, json::Marshal(v).value() + "\n");
  Vectors empty;
  auto none = Seal(at, empty);
  ASSERT_TRUE(none);
  // A record without pages still seals to one part.
  EXPECT_EQ(none->size(), 1u);
}

}  // namespace
}  // namespace ostrel::ingest
