/*
 * The returned factory holds its own client and organization source, so it stays usable after the
 * caller's are gone.
 */
#include "engine/models.h"

#include <utility>

namespace ostrel::engine {

ModelFactory NewModelFactory(cloud::Client cloud, cloud::Organization organization) {
  return [cloud = std::move(cloud), organization = std::move(organization)](
             const std::string& model, bool reasoning) {
    return cloud::Completer(cloud, organization, model, reasoning);
  };
}

}  // namespace ostrel::engine
