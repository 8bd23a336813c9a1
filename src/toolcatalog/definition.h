// The model-facing half of every agent tool.
//
//   toolcatalog::Definition d{.name = "ask_user", .title = "Ask the user",
//                             .description = "...", .arguments = toolcatalog::Object({})};
//   auto text = d.arguments.Json();  // encoded once, shared by every copy
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "toolcatalog/schema.h"

namespace ostrel::toolcatalog {

// A schema that never changes once built, shared by every copy: definitions are copied into
// each turn's toolsets, and a copy should not rebuild the schema's members nor encode it again
// for every model request. Never null; the default is the empty schema {}.
class SharedSchema {
 public:
  SharedSchema();
  SharedSchema(Schema s);                         // NOLINT(google-explicit-constructor)
  SharedSchema(std::shared_ptr<const Schema> s);  // NOLINT(google-explicit-constructor)

  const Schema& operator*() const { return *kept_->schema; }
  const Schema* operator->() const { return kept_->schema; }
  operator const Schema&() const { return *kept_->schema; }  // NOLINT(google-explicit-constructor)

  // SchemaJSON of the schema, encoded by the first caller and kept for every copy.
  const base::Result<std::string>& Json() const;

 private:
  struct Kept {
    std::shared_ptr<const Schema> from;  // a schema shared from elsewhere, or null
    Schema own;                          // the schema, when not shared from elsewhere
    const Schema* schema = &own;
    mutable std::once_flag encoded;
    mutable base::Result<std::string> json;
  };
  std::shared_ptr<const Kept> kept_;
};

struct Definition {
  std::string name;         // the name the model calls, such as "ask_user"
  std::string title;        // a short human title, such as "Ask the user"
  std::string description;  // what the model reads
  SharedSchema arguments;   // the argument schema
};

}  // namespace ostrel::toolcatalog
