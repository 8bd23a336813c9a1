// The model-facing half of every agent tool.
//
//   toolcatalog::Definition d{.name = "ask_user", .title = "Ask the user",
//                             .description = "...", .arguments = toolcatalog::Object({})};
//   auto text = toolcatalog::SchemaJSON(d.arguments);  // reads through the shared schema
#pragma once

#include <memory>
#include <string>

#include "toolcatalog/schema.h"

namespace ostrel::toolcatalog {

// A schema that never changes once built, shared by every copy: definitions are copied into
// each turn's toolsets, and a copy should not rebuild the schema's members. Never null; the
// default is the empty schema {}.
class SharedSchema {
 public:
  SharedSchema();
  SharedSchema(Schema s);                         // NOLINT(google-explicit-constructor)
  SharedSchema(std::shared_ptr<const Schema> s);  // NOLINT(google-explicit-constructor)

  const Schema& operator*() const { return *schema_; }
  const Schema* operator->() const { return schema_.get(); }
  operator const Schema&() const { return *schema_; }  // NOLINT(google-explicit-constructor)

 private:
  std::shared_ptr<const Schema> schema_;
};

struct Definition {
  std::string name;         // the name the model calls, such as "ask_user"
  std::string title;        // a short human title, such as "Ask the user"
  std::string description;  // what the model reads
  SharedSchema arguments;   // the argument schema
};

}  // namespace ostrel::toolcatalog
