// The cloud's converter and object store behind the index's Converter and Store, as the engine
// host gives them to each organization's index.
//
//   auto index = Index::Open(path, embedder, std::make_shared<CloudConverter>(client, org));
//   (*index)->UseStore(std::make_shared<CloudStore>(client, org_id), org_id);
#pragma once

#include "cloud/convert.h"
#include "cloud/objects.h"
#include "index/converter.h"
#include "index/store.h"

namespace ostrel::index {

class CloudConverter : public Converter {
 public:
  CloudConverter(cloud::Client client, cloud::Organization organization)
      : converter_(std::move(client), std::move(organization)) {}
  Converted Convert(const base::Context& ctx, std::string_view media_type, std::string_view data,
                    std::span<const int> pages, const PageFunc& page) override;

 private:
  cloud::Converter converter_;
};

class CloudStore : public Store {
 public:
  CloudStore(cloud::Client client, std::string organization_id)
      : objects_(std::move(client), std::move(organization_id)) {}
  base::Result<Stored> Get(const base::Context& ctx, std::string_view id) override;
  base::Status Put(const base::Context& ctx, std::string_view object_id, const ingest::Part& part,
                   const ingest::FilePages& file) override;
  base::Result<std::vector<std::string>> Touch(const base::Context& ctx,
                                               std::span<const std::string> ids) override;

 private:
  cloud::Objects objects_;
};

}  // namespace ostrel::index
