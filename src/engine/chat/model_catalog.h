// The organization's model catalog as the chat service reads it: the models offered for chat,
// and whether the model of a turn reads pictures.
//
//   auto listed = chat::ChatModels(ctx, client, organization_id);
//   bool vision = chat::ReadsImages(ctx, client, organization_id, req.model_id());
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "cloud/client.h"
#include "ostrel/engine/v1/chat_service.pb.h"

namespace ostrel::engine::chat {

// The image test waits this long for the catalog.
inline constexpr std::chrono::seconds kModelCatalogTimeout{3};

// The catalog's chat models in catalog order with its default chat model; the cloud's error
// comes back unchanged.
base::Result<v1::ListModelsResponse> ChatModels(const base::Context& ctx,
                                                const cloud::Client& client,
                                                const std::string& organization_id);

// Whether the model (empty: the catalog's default chat model) lists "image" among its input
// modalities. A catalog that cannot be read within kModelCatalogTimeout gives false, logged.
bool ReadsImages(const base::Context& ctx, const cloud::Client& client,
                 const std::string& organization_id, const std::string& model_id);

}  // namespace ostrel::engine::chat
