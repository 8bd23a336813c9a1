/*
 * Checks that each listed word and enum value map to each other, and that unlisted ones give the
 * empty word or the unspecified value.
 */
#include "schedule/api_words.h"

#include <gtest/gtest.h>

namespace ostrel::schedule {
namespace {

namespace ev1 = ostrel::engine::v1;

TEST(ScheduleWords, NameFrequenciesAndPlacesBothWays) {
  const std::pair<int, std::string_view> frequencies[] = {
      {ev1::FREQUENCY_DAILY, "daily"},
      {ev1::FREQUENCY_WEEKLY, "weekly"},
      {ev1::FREQUENCY_MONTHLY, "monthly"},
  };
  for (const auto& [number, word] : frequencies) {
    EXPECT_EQ(FrequencyName(static_cast<ev1::Frequency>(number)), word);
    EXPECT_EQ(FrequencyOf(word), number);
  }
  EXPECT_EQ(FrequencyName(ev1::FREQUENCY_UNSPECIFIED), "");
  // 9 has no row in the table, as with a number sent by a peer that knows more values.
  EXPECT_EQ(FrequencyName(static_cast<ev1::Frequency>(9)), "");
  // The words cover a different case, the empty word, a leading blank and an unlisted frequency:
  // matching neither folds case nor trims.
  for (std::string_view word : {"Weekly", "", " daily", "hourly"}) {
    EXPECT_EQ(FrequencyOf(word), ev1::FREQUENCY_UNSPECIFIED) << word;
  }
  EXPECT_EQ(PlaceName(ev1::SCHEDULE_PLACE_COMPUTER), "computer");
  EXPECT_EQ(PlaceName(ev1::SCHEDULE_PLACE_CLOUD), "cloud");
  EXPECT_EQ(PlaceName(ev1::SCHEDULE_PLACE_UNSPECIFIED), "");
  EXPECT_EQ(PlaceOf("cloud"), ev1::SCHEDULE_PLACE_CLOUD);
  EXPECT_EQ(PlaceOf("computer"), ev1::SCHEDULE_PLACE_COMPUTER);
  EXPECT_EQ(PlaceOf("laptop"), ev1::SCHEDULE_PLACE_UNSPECIFIED);
}

}  // namespace
}  // namespace ostrel::schedule
