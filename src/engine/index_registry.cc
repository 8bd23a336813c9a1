/*
 * Keeps one open index per organization id, and the cancelable context that scans run under, each
 * behind its own lock. Current resolves the id and leaves the rest to Of, which finds or opens the
 * index. SignOut cancels scans and empties the map, while Close leaves the entries in place.
 */
#include "engine/index_registry.h"

#include <filesystem>
#include <utility>

#include "base/uuid.h"

namespace ostrel::engine {

Indexes::Indexes(base::Context run, std::string dir, IndexOpener open,
                 OrganizationFunc organization)
    : run_(std::move(run)),
      dir_(std::move(dir)),
      open_(std::move(open)),
      organization_(std::move(organization)),
      scans_(base::WithCancel(run_)) {}

base::Result<std::shared_ptr<Index>> Indexes::Current(const base::Context& ctx) {
  auto organization = organization_(ctx);
  if (!organization) return base::Fail(std::move(organization.error()));
  return Of(*organization);
}

base::Result<std::shared_ptr<Index>> Indexes::Of(const std::string& organization_id) {
  // The id names a file: only a UUID may reach the path.
  if (!base::Uuid::Parse(organization_id)) return base::Fail(kErrOrganizationNotUuid);
  // Held through the open, so two first calls for one organization cannot open the same file
  // twice.
  std::lock_guard lock(mu_);
  if (auto it = open_indexes_.find(organization_id); it != open_indexes_.end()) return it->second;
  if (!open_) return base::Fail(kErrNoLocalIndex);
  auto path = (std::filesystem::path(dir_) / ("index-" + organization_id + ".sqlite")).string();
  auto index = open_(path, organization_id);
  if (!index) return base::Fail(std::move(index.error()));
  // Reached only on success: a failed open leaves no entry, and the next call tries again.
  open_indexes_.emplace(organization_id, *index);
  if (opened_) opened_(*index);
  return *index;
}

base::Context Indexes::ScanContext() {
  std::lock_guard lock(scans_mu_);
  return scans_.first;
}

void Indexes::SignOut() {
  {
    std::lock_guard lock(scans_mu_);
    // Canceled before the indexes close below, and renewed under the same lock, so ScanContext
    // cannot return the old context between the two steps.
    scans_.second();
    scans_ = base::WithCancel(run_);
  }
  std::lock_guard lock(mu_);
  for (auto& [id, index] : open_indexes_) (void)index->Close();
  open_indexes_.clear();
}

std::vector<std::shared_ptr<Index>> Indexes::All() {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Index>> all;
  all.reserve(open_indexes_.size());
  for (auto& [id, index] : open_indexes_) all.push_back(index);
  return all;
}

void Indexes::Close() {
  // All returns a copy of the list, so mu_ is not held while the indexes close.
  for (auto& index : All()) (void)index->Close();
}

}  // namespace ostrel::engine
