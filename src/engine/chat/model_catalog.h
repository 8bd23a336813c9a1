// The organization's model catalog as the chat service reads it: the models offered for chat,
// and whether the model of a turn reads pictures.
//
//   auto listed = chat::ChatModels(ctx, client, organization_id);
//   chat::CatalogCache catalogs(chat::kCatalogLifetime);
//   bool vision = catalogs.ReadsImages(ctx, client, {organization_id, user}, req.model_id());
//   auto offered = catalogs.OffersForChat(ctx, client, {organization_id, user}, req.model_id());
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "cloud/client.h"
#include "engine/kept_reads.h"
#include "ostrel/engine/v1/chat_service.pb.h"
#include "ostrel/v1/model_catalog_service.pb.h"

namespace ostrel::engine::chat {

// The image test waits this long for the catalog.
inline constexpr std::chrono::seconds kModelCatalogTimeout{3};

// The catalog's chat models in catalog order with its default chat model; the cloud's error
// comes back unchanged.
base::Result<v1::ListModelsResponse> ChatModels(const base::Context& ctx,
                                                const cloud::Client& client,
                                                const std::string& organization_id);

// How long a turn's image test may go by a catalog read before.
inline constexpr std::chrono::seconds kCatalogLifetime = kKeptReadLifetime;

// The image test of turns, each organization's catalog read at most once in `lifetime`: a
// burst of turns then makes one read, not one each.
class CatalogCache {
 public:
  explicit CatalogCache(std::chrono::milliseconds lifetime,
                        std::shared_ptr<base::Clock> clock = base::Clock::Real())
      : kept_(lifetime, std::move(clock)) {}

  // Whether the model (empty: the catalog's default chat model) lists "image" among its input
  // modalities, for the signed-in organization and user of `key`. A catalog that cannot be
  // read within kModelCatalogTimeout gives false, logged; so does signing out (an empty
  // organization), with nothing kept answering.
  bool ReadsImages(const base::Context& ctx, const cloud::Client& client, const KeptKey& key,
                   const std::string& model_id);
  // Whether the catalog read the same way offers the model for chat; the read's error when it
  // cannot be read within kModelCatalogTimeout.
  base::Result<bool> OffersForChat(const base::Context& ctx, const cloud::Client& client,
                                   const KeptKey& key, const std::string& model_id);

 private:
  KeptReads<ostrel::v1::ListCatalogModelsResponse> kept_;
};

}  // namespace ostrel::engine::chat
