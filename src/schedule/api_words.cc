/*
 * Translates the API's schedule enums to words and back through one table per enum. The four
 * public functions pass their table to NameIn or ValueIn, so both directions share the same rows
 * and cannot drift apart.
 */
#include "schedule/api_words.h"

#include <utility>

namespace ostrel::schedule {

namespace {

namespace ev1 = ostrel::engine::v1;

// Rule's validation compares with these exact words, so a changed spelling here would make rules
// built from it invalid.
constexpr std::pair<ev1::Frequency, std::string_view> kFrequencies[] = {
    {ev1::FREQUENCY_DAILY, "daily"},
    {ev1::FREQUENCY_WEEKLY, "weekly"},
    {ev1::FREQUENCY_MONTHLY, "monthly"},
};

constexpr std::pair<ev1::SchedulePlace, std::string_view> kPlaceNames[] = {
    {ev1::SCHEDULE_PLACE_COMPUTER, "computer"},
    {ev1::SCHEDULE_PLACE_CLOUD, "cloud"},
};

template <typename E, size_t N>
std::string_view NameIn(const std::pair<E, std::string_view> (&table)[N], E value) {
  for (const auto& [v, name] : table) {
    if (v == value) return name;
  }
  // The empty view means no row matched; found names view string literals and stay valid for the
  // whole run.
  return {};
}

template <typename E, size_t N>
E ValueIn(const std::pair<E, std::string_view> (&table)[N], std::string_view name) {
  for (const auto& [v, n] : table) {
    if (n == name) return v;
  }
  return E{};
}

}  // namespace

std::string_view FrequencyName(ev1::Frequency frequency) { return NameIn(kFrequencies, frequency); }
ev1::Frequency FrequencyOf(std::string_view name) { return ValueIn(kFrequencies, name); }
std::string_view PlaceName(ev1::SchedulePlace place) { return NameIn(kPlaceNames, place); }
ev1::SchedulePlace PlaceOf(std::string_view name) { return ValueIn(kPlaceNames, name); }

}  // namespace ostrel::schedule
