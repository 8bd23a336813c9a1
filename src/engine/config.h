// The engine's settings that are not flags, from the YAML files named by -config.
#pragma once

#include <string>

#include "base/error.h"

namespace ostrel::engine {

struct CloudConfig {
  std::string issuer;   // OpenID Connect issuer address
  std::string api;      // the cloud API's base address
  std::string console;  // the console web app's address, optional
};

struct Config {
  CloudConfig cloud;
};

struct LoadedConfig {
  Config config;  // what could be read, also when there are problems
  std::optional<base::Error> error;
};

// Reads the comma-separated files in order; the error joins every problem, then
// "cloud.issuer is required" and "cloud.api is required" when those are empty.
LoadedConfig LoadConfig(const std::string& files);

}  // namespace ostrel::engine
