// The pieces of the tools' argument schemas, and the test of an "include" list.
//
//   toolcatalog::Object({{"dataset_id", TextArgument("The dataset's ID.")}}, {"dataset_id"});
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "toolcatalog/schema.h"

namespace ostrel::studio {

toolcatalog::Schema TextArgument(std::string description);
// An integer from 0 to max.
toolcatalog::Schema CountArgument(std::string description, int64_t max);
toolcatalog::Schema ListArgument(std::string description, int64_t max_items,
                                 toolcatalog::Schema items);

// Whether the model's "include" list names `what` (repeats count once).
bool Includes(const std::vector<std::string>& include, std::string_view what);

}  // namespace ostrel::studio
