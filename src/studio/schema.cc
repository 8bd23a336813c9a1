/*
 * Fills toolcatalog::Schema values for tool arguments, and matches words against fixed lists. The
 * functions keep no state, so they can be called in any order.
 */
#include "studio/schema.h"

#include <algorithm>
#include <utility>

namespace ostrel::studio {

using toolcatalog::Schema;

Schema TextArgument(std::string description) {
  Schema s;
  s.type = "string";
  s.description = std::move(description);
  return s;
}

Schema CountArgument(std::string description, int64_t max) {
  return IntegerArgument(std::move(description), 0, max);
}

Schema IntegerArgument(std::string description, int64_t min, int64_t max) {
  Schema s;
  s.type = "integer";
  s.description = std::move(description);
  // The bounds are held as doubles, which are exact for integers up to 2^53; a larger limit would
  // be rounded.
  s.minimum = static_cast<double>(min);
  s.maximum = static_cast<double>(max);
  return s;
}

Schema NumberArgument(std::string description, std::optional<double> min,
                      std::optional<double> max) {
  Schema s;
  s.type = "number";
  s.description = std::move(description);
  s.minimum = min;
  s.maximum = max;
  return s;
}

Schema ListArgument(std::string description, int64_t max_items, Schema items) {
  Schema s;
  s.type = "array";
  s.description = std::move(description);
  s.max_items = max_items;
  // A struct cannot hold itself by value, so the element schema goes in through Share.
  s.items = Schema::Share(std::move(items));
  return s;
}

// The match is exact and case-sensitive: "approved" gives a status, while "Approved" or an empty
// word gives nullopt, which the caller must handle.
std::optional<v1::AssetReviewStatus> ReviewStatusOf(std::string_view word) {
  if (word == "unannotated") return v1::ASSET_REVIEW_STATUS_UNANNOTATED;
  if (word == "pending_review") return v1::ASSET_REVIEW_STATUS_PENDING_REVIEW;
  if (word == "approved") return v1::ASSET_REVIEW_STATUS_APPROVED;
  if (word == "rejected") return v1::ASSET_REVIEW_STATUS_REJECTED;
  return std::nullopt;
}

bool Includes(const std::vector<std::string>& include, std::string_view what) {
  return std::find(include.begin(), include.end(), what) != include.end();
}

}  // namespace ostrel::studio
