/*
 * Fetches an organization's model catalog from the cloud and answers from it which models are for
 * chat and what a single model can do. ChatModels asks the cloud on each call, under the caller's
 * context alone. The two CatalogCache methods go through kept_ instead, so a catalog read for one
 * also answers the other under the same key, and a new read has a time limit.
 */
#include "engine/chat/model_catalog.h"

#include <algorithm>

#include "base/log.h"

namespace ostrel::engine::chat {

namespace {

base::Result<ostrel::v1::ListCatalogModelsResponse> Catalog(const base::Context& ctx,
                                                            const cloud::Client& client,
                                                            const std::string& organization_id) {
  ostrel::v1::ListCatalogModelsRequest req;
  req.set_organization_id(organization_id);
  return client.Models().ListCatalogModels(ctx, req);
}

}  // namespace

base::Result<v1::ListModelsResponse> ChatModels(const base::Context& ctx,
                                                const cloud::Client& client,
                                                const std::string& organization_id) {
  auto catalog = Catalog(ctx, client, organization_id);
  if (!catalog) return base::Fail(std::move(catalog.error()));
  v1::ListModelsResponse r;
  // Copied as the catalog gives it, even when that model is not for chat and the loop leaves it
  // out: a default of "embed" can stand beside a list without "embed".
  r.set_default_model_id(catalog->default_chat_model_id());
  for (const auto& m : catalog->models()) {
    if (!m.chat()) continue;
    v1::Model* model = r.add_models();
    model->set_id(m.id());
    model->set_name(m.name());
    model->set_input_units_per_million_tokens(m.input_units_per_million_tokens());
    model->set_output_units_per_million_tokens(m.output_units_per_million_tokens());
  }
  return r;
}

namespace {

// The first entry with the wanted id decides. An id that is not in the catalog gives false, and
// whether the model is for chat plays no part.
bool ListsImages(const ostrel::v1::ListCatalogModelsResponse& catalog,
                 const std::string& model_id) {
  const std::string& wanted = model_id.empty() ? catalog.default_chat_model_id() : model_id;
  for (const auto& m : catalog.models()) {
    if (m.id() != wanted) continue;
    const auto& modalities = m.input_modalities();
    return std::find(modalities.begin(), modalities.end(), "image") != modalities.end();
  }
  return false;
}

base::Result<ostrel::v1::ListCatalogModelsResponse> TimedCatalog(
    const base::Context& ctx, const cloud::Client& client, const std::string& organization_id) {
  auto [timed, cancel] = base::WithTimeout(ctx, kModelCatalogTimeout);
  base::ScopedCancel end(cancel);
  auto catalog = Catalog(timed, client, organization_id);
  // Logged inside the read, so a turn answered from a kept catalog logs nothing.
  if (!catalog) base::LogWarn("model catalog not read", {{"error", catalog.error().Message()}});
  return catalog;
}

}  // namespace

bool CatalogCache::ReadsImages(const base::Context& ctx, const cloud::Client& client,
                               const KeptKey& key, const std::string& model_id) {
  // Comes before kept_ is asked, so that being signed out neither calls the cloud nor gets a kept
  // catalog.
  if (key.organization.empty()) return false;
  // A failed read is tried again by the next turn.
  auto catalog = kept_.Get(key, [&] { return TimedCatalog(ctx, client, key.organization); });
  return catalog && ListsImages(**catalog, model_id);
}

base::Result<bool> CatalogCache::OffersForChat(const base::Context& ctx,
                                               const cloud::Client& client, const KeptKey& key,
                                               const std::string& model_id) {
  auto catalog = kept_.Get(key, [&] { return TimedCatalog(ctx, client, key.organization); });
  // The failure goes to the caller, who can then tell "not offered" from "not known"; ReadsImages
  // turns it into false.
  if (!catalog) return base::Fail(std::move(catalog.error()));
  const auto& models = (*catalog)->models();
  // An empty model_id does not stand for the default here: the id must match an entry that is for
  // chat.
  return std::any_of(models.begin(), models.end(), [&](const ostrel::v1::CatalogModel& m) {
    return m.chat() && m.id() == model_id;
  });
}

}  // namespace ostrel::engine::chat
