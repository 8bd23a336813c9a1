// The JSON reader: the checker and the parser agree on what is JSON, and what parses writes
// back as JSON that parses to the same value.
#include <cstdlib>

#include "fuzz/fuzz.h"
#include "json/json.h"

namespace {

using namespace ostrel;

struct Hit {
  std::string text;
  int64_t page = 0;
  std::vector<std::string> tags;
  std::optional<double> score;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("text", &Hit::text), json::Field("page", &Hit::page),
                        json::Field("tags", &Hit::tags), json::Field("score", &Hit::score));
  }
};

}  // namespace

OSTREL_FUZZ_TARGET(json, data, size) {
  std::string_view text = fuzz::Text(data, size);
  bool valid = json::Validate(text).has_value();
  auto value = json::Parse(text);
  if (valid != value.has_value()) std::abort();  // the two readers disagree
  if (value) {
    auto again = json::Marshal(*value);
    if (!again) std::abort();
    auto back = json::Parse(*again);
    if (!back || !(*back == *value)) std::abort();  // the written form reads differently
  }
  Hit hit;
  (void)json::Decode(text, &hit);
  (void)json::Decode(text, &hit, {.allow_unknown_fields = true});
}
