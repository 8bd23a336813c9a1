// The pieces of the tools' argument schemas, the words of review statuses, and the test of an
// "include" list.
//
//   toolcatalog::Object({{"dataset_id", TextArgument("The dataset's ID.")}}, {"dataset_id"});
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/v1/asset.pb.h"
#include "toolcatalog/schema.h"

namespace ostrel::studio {

toolcatalog::Schema TextArgument(std::string description);
// An integer from 0 to max.
toolcatalog::Schema CountArgument(std::string description, int64_t max);
// An integer from min to max.
toolcatalog::Schema IntegerArgument(std::string description, int64_t min, int64_t max);
// A number, bounded when min and max are given.
toolcatalog::Schema NumberArgument(std::string description, std::optional<double> min = {},
                                   std::optional<double> max = {});
toolcatalog::Schema ListArgument(std::string description, int64_t max_items,
                                 toolcatalog::Schema items);

// The review status the model names by its word, or nullopt for another word.
std::optional<v1::AssetReviewStatus> ReviewStatusOf(std::string_view word);

// Whether the model's "include" list names `what` (repeats count once).
bool Includes(const std::vector<std::string>& include, std::string_view what);

}  // namespace ostrel::studio
