/*
 * Checks ToSource by filling an index record by hand and reading back the message, once through
 * its accessors and once through the JSON codec. No index or service is needed.
 */
#include "engine/sources/convert.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "rpc/protocol.h"

namespace ostrel::engine::sources {
namespace {

namespace ev1 = ostrel::engine::v1;

TEST(ToSource, CopiesEveryCountAndTranslatesTheIndexsWords) {
  index::Source s;
  s.id = "s-1";
  s.path = "/home/me/Docs";
  s.estimated = true;
  // The counts from here on are all different, so two fields swapped in the conversion would show
  // up as a mismatch.
  s.files = 9;
  s.pages = 40;
  s.pages_without_text = 2;
  s.failed_files = 1;
  s.files_past_capacity = 3;
  s.files_without_storage = 4;
  s.files_without_connection = 5;
  s.pages_without_vectors = 6;
  s.vectors_wait = "storage";
  s.files_without_card = 7;
  s.cards_failure = "credits";
  s.unavailable = true;
  s.scanning = true;
  s.scan_stage = "embedding";
  s.scan_done = 8;
  s.scan_total = 10;
  s.scan_pages_read = 11;
  s.scan_page_count = 12;
  ev1::Source out = ToSource(s);
  EXPECT_EQ(out.id(), "s-1");
  EXPECT_EQ(out.path(), "/home/me/Docs");
  EXPECT_TRUE(out.estimated());
  EXPECT_EQ(out.file_count(), 9u);
  EXPECT_EQ(out.page_count(), 40u);
  EXPECT_EQ(out.pages_without_text(), 2u);
  EXPECT_EQ(out.failed_file_count(), 1u);
  EXPECT_EQ(out.files_past_capacity(), 3u);
  EXPECT_EQ(out.files_without_storage(), 4u);
  EXPECT_EQ(out.files_without_connection(), 5u);
  EXPECT_EQ(out.pages_without_vectors(), 6u);
  EXPECT_EQ(out.vectors_wait_reason(), ev1::WAIT_REASON_STORAGE);
  EXPECT_EQ(out.files_without_card(), 7u);
  EXPECT_EQ(out.card_failure(), ev1::CARD_FAILURE_NO_CREDITS);
  EXPECT_TRUE(out.unavailable());
  EXPECT_TRUE(out.scanning());
  EXPECT_EQ(out.scan_stage(), ev1::SCAN_STAGE_PREPARING_SEARCH);
  EXPECT_EQ(out.scanned_file_count(), 8u);
  EXPECT_EQ(out.found_file_count(), 10u);
  EXPECT_EQ(out.file_pages_read(), 11u);
  EXPECT_EQ(out.file_page_count(), 12u);

  // A stage word that the engine does not know must become UNSPECIFIED and must not fail the
  // conversion.
  s.scan_stage = "thinking";
  EXPECT_EQ(ToSource(s).scan_stage(), ev1::SCAN_STAGE_UNSPECIFIED);
}

TEST(ToSource, ItsJsonCarriesTheFieldsNumberedLast) {
  index::Source s;
  s.id = "s-1";
  s.estimated = true;
  s.files_without_storage = 2;
  std::string text;
  // Goes through the codec and not just the accessors, so the field names in the JSON text are
  // checked too.
  ASSERT_TRUE(rpc::JsonCodec()->Marshal(ToSource(s), &text).has_value());
  auto j = nlohmann::json::parse(text);
  EXPECT_EQ(j["estimated"], true) << text;
  // The name is the camel-case form of files_without_storage. The value can be compared with a
  // plain number because protobuf's JSON writes 32-bit integers as numbers, while 64-bit ones
  // become strings.
  EXPECT_EQ(j["filesWithoutStorage"], 2) << text;
}

}  // namespace
}  // namespace ostrel::engine::sources
