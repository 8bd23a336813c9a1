/*
 * Opens one organization's index file with the embedder, converter, store and describer of a
 * single IndexCloud, and wraps it so that the registry sees only the Index interface.
 */
#include "engine/local_index.h"

#include "index/cloud_adapters.h"

namespace ostrel::engine {

base::Result<std::shared_ptr<Index>> OpenLocalIndex(const std::string& path,
                                                    const IndexCloud& cloud) {
  // Fixed to the index's organization, not the one current at call time.
  cloud::Organization fixed = [id = cloud.organization_id](const base::Context&) {
    // The id is captured by value, because `cloud` is only a reference and the converter lives on
    // after this call.
    return base::Result<std::string>(id);
  };
  auto local = index::Index::Open(path, cloud.embedder,
                                  std::make_shared<index::CloudConverter>(cloud.client, fixed));
  if (!local) return base::Fail(std::move(local.error()));
  (*local)->UseStore(std::make_shared<index::CloudStore>(cloud.client, cloud.organization_id),
                     cloud.organization_id);
  (*local)->UseDescriber(cloud.describer);
  return std::shared_ptr<Index>(std::make_shared<LocalIndex>(std::move(*local)));
}

}  // namespace ostrel::engine
