// The organization's local index behind the host's Index, and the registry's opener that makes
// it: the index file wired to the cloud embedder, converter, object store and card describer
// of its organization.
//
//   Indexes indexes(run_ctx, data_dir, client, OpenLocalIndex, current_organization);
//   auto index = indexes.Current(ctx);  // opens "index-<organization id>.sqlite"
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/index_registry.h"
#include "index/index.h"

namespace ostrel::engine {

class LocalIndex : public Index {
 public:
  explicit LocalIndex(std::shared_ptr<index::Index> local) : local_(std::move(local)) {}

  base::Status Close() override { return local_->Close(); }
  base::Status ForgetAttachments(const base::Context& ctx,
                                 const std::vector<std::string>& keep) override {
    return local_->ForgetAttachments(ctx, keep);
  }
  base::Status Scan(const base::Context& ctx, std::string_view source_id) override {
    return local_->Scan(ctx, source_id);
  }

  // The index itself, for the services that read and fill it.
  const std::shared_ptr<index::Index>& local() const { return local_; }

 private:
  const std::shared_ptr<index::Index> local_;
};

// An IndexOpener: opens (creating and migrating) the index file at `path` for the
// organization of `cloud`, every cloud service of it paid by that organization.
base::Result<std::shared_ptr<Index>> OpenLocalIndex(const std::string& path,
                                                    const IndexCloud& cloud);

}  // namespace ostrel::engine
