#include "toolcatalog/definition.h"

#include <utility>

namespace ostrel::toolcatalog {

namespace {

// One empty schema for every definition that sets none, so a default costs no allocation.
const SharedSchema& Empty() {
  static const auto* const kEmpty = new SharedSchema(Schema{});
  return *kEmpty;
}

}  // namespace

SharedSchema::SharedSchema() : SharedSchema(Empty()) {}

SharedSchema::SharedSchema(Schema s) {
  auto kept = std::make_shared<Kept>();
  kept->own = std::move(s);
  kept_ = std::move(kept);
}

SharedSchema::SharedSchema(std::shared_ptr<const Schema> s) {
  if (!s) {
    *this = Empty();
    return;
  }
  auto kept = std::make_shared<Kept>();
  kept->from = std::move(s);
  kept->schema = kept->from.get();
  kept_ = std::move(kept);
}

const base::Result<std::string>& SharedSchema::Json() const {
  std::call_once(kept_->encoded, [this] { kept_->json = SchemaJSON(*kept_->schema); });
  return kept_->json;
}

}  // namespace ostrel::toolcatalog
