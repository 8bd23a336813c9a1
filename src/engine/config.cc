/*
 * Loads the engine's YAML settings: the Describe overloads tie keys to fields, and LoadConfig
 * gathers all problems into one error.
 */
#include "engine/config.h"

#include "configfile/configfile.h"

namespace ostrel::engine {

void Describe(configfile::Fields<CloudConfig>& f) {
  f.Field("issuer", &CloudConfig::issuer);
  f.Field("api", &CloudConfig::api);
  f.Field("console", &CloudConfig::console);
}

void Describe(configfile::Fields<Config>& f) {
  f.Name("config");
  f.Field("cloud", &Config::cloud);
}

LoadedConfig LoadConfig(const std::string& files) {
  LoadedConfig out;
  std::vector<base::Error> errors;
  for (const configfile::Problem& p : configfile::Load(files, "", "", out.config)) {
    errors.push_back(p.ToError());
  }
  // Checked after all files are read, so any of them may supply the value; with both missing, both
  // errors are reported.
  if (out.config.cloud.issuer.empty()) errors.emplace_back("cloud.issuer is required");
  if (out.config.cloud.api.empty()) errors.emplace_back("cloud.api is required");
  if (!errors.empty()) out.error = base::Error::Join(std::move(errors));
  return out;
}

}  // namespace ostrel::engine
