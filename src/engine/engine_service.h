#pragma once

#include "ostrel/engine/v1/engine_service.connect.h"

namespace ostrel::engine {

// The engine's health: its version. Never fails.
class EngineService : public ostrel::engine::v1::EngineServiceHandler {
 public:
  base::Result<v1::GetHealthResponse> GetHealth(const base::Context& ctx,
                                                const v1::GetHealthRequest& req) override;
};

}  // namespace ostrel::engine
