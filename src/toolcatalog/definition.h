// The model-facing half of every agent tool.
#pragma once

#include <string>

#include "toolcatalog/schema.h"

namespace ostrel::toolcatalog {

struct Definition {
  std::string name;         // the name the model calls, such as "ask_user"
  std::string title;        // a short human title, such as "Ask the user"
  std::string description;  // what the model reads
  Schema arguments;         // the argument schema
};

}  // namespace ostrel::toolcatalog
