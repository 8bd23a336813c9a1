#include "engine/index_registry.h"

#include <filesystem>
#include <utility>

#include "base/uuid.h"
#include "cloud/inference.h"

namespace ostrel::engine {

Indexes::Indexes(base::Context run, std::string dir, cloud::Client cloud, IndexOpener open,
                 OrganizationFunc organization)
    : run_(std::move(run)),
      dir_(std::move(dir)),
      cloud_(std::move(cloud)),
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
  if (hook_thread_.load() == std::this_thread::get_id()) return base::Fail(kErrHookReentered);
  std::lock_guard lock(mu_);
  if (auto it = open_indexes_.find(organization_id); it != open_indexes_.end()) return it->second;
  if (!open_) return base::Fail(kErrNoLocalIndex);
  auto path = (std::filesystem::path(dir_) / ("index-" + organization_id + ".sqlite")).string();
  // Paid by this organization, not the one current at call time.
  cloud::Organization fixed = [organization_id](const base::Context&) {
    return base::Result<std::string>(organization_id);
  };
  IndexCloud with{organization_id, cloud_, cloud::Embedder(cloud_, fixed),
                  cloud::Completer(cloud_, fixed, kDescriberModel, false)};
  auto index = open_(path, with);
  if (!index) return base::Fail(std::move(index.error()));
  open_indexes_.emplace(organization_id, *index);
  if (opened_) {
    hook_thread_.store(std::this_thread::get_id());
    opened_(*index);
    hook_thread_.store(std::thread::id());
  }
  return *index;
}

base::Context Indexes::ScanContext() {
  std::lock_guard lock(scans_mu_);
  return scans_.first;
}

void Indexes::SignOut() {
  {
    std::lock_guard lock(scans_mu_);
    scans_.second();
    scans_ = base::WithCancel(run_);
  }
  std::lock_guard lock(mu_);
  for (auto& [id, index] : open_indexes_) (void)index->Close();
  open_indexes_.clear();
}

std::vector<std::shared_ptr<Index>> Indexes::All() {
  // The hook's thread already holds the lock.
  std::unique_lock lock(mu_, std::defer_lock);
  if (hook_thread_.load() != std::this_thread::get_id()) lock.lock();
  std::vector<std::shared_ptr<Index>> all;
  all.reserve(open_indexes_.size());
  for (auto& [id, index] : open_indexes_) all.push_back(index);
  return all;
}

void Indexes::Close() {
  for (auto& index : All()) (void)index->Close();
}

}  // namespace ostrel::engine
