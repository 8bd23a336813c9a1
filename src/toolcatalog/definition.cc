#include "toolcatalog/definition.h"

#include <utility>

namespace ostrel::toolcatalog {

namespace {

// One empty schema for every definition that sets none, so a default costs no allocation.
const std::shared_ptr<const Schema>& Empty() {
  static const auto* const kEmpty = new std::shared_ptr<const Schema>(std::make_shared<Schema>());
  return *kEmpty;
}

}  // namespace

SharedSchema::SharedSchema() : schema_(Empty()) {}

SharedSchema::SharedSchema(Schema s) : schema_(Schema::Share(std::move(s))) {}

SharedSchema::SharedSchema(std::shared_ptr<const Schema> s) : schema_(s ? std::move(s) : Empty()) {}

}  // namespace ostrel::toolcatalog
