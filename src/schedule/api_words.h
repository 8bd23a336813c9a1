// The words of the engine API's schedule enums, as rules and the schedule tools write them:
// frequencies ("daily", "weekly", "monthly") and places ("computer", "cloud"), both ways. A
// number the table lacks is the empty word; a word it lacks (compared byte for byte) is the
// unspecified value.
//
//   rule.frequency = FrequencyName(request.rule().frequency());
#pragma once

#include <string_view>

#include "ostrel/engine/v1/schedule_service.pb.h"

namespace ostrel::schedule {

std::string_view FrequencyName(ostrel::engine::v1::Frequency frequency);
ostrel::engine::v1::Frequency FrequencyOf(std::string_view name);
std::string_view PlaceName(ostrel::engine::v1::SchedulePlace place);
ostrel::engine::v1::SchedulePlace PlaceOf(std::string_view name);

}  // namespace ostrel::schedule
