/*
 * Answers the app's health request with the version built into the engine, without reading the
 * context or the request.
 */
#include "engine/engine_service.h"

#include "engine/version.h"

namespace ostrel::engine {

base::Result<v1::GetHealthResponse> EngineService::GetHealth(const base::Context&,
                                                             const v1::GetHealthRequest&) {
  v1::GetHealthResponse resp;
  resp.set_version(kVersion);
  return resp;
}

}  // namespace ostrel::engine
