// The documents of the organization's cloud storage as a Retrieval: the cloud reads, indexes
// and searches them; this side maps requests and answers, keeps the "cloud:" prefix on every id
// it hands out and takes, and applies the engine's own limits and result shapes.
//
//   auto sources = cloudindex::Sources(ctx, client, org_id);       // for the chat service
//   auto r = cloudindex::New(client, org_id, "cloud:" + source_id);  // bound to one source
//   auto found = r->Search(ctx, {.query = "contratto affitto"});
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cloud/client.h"
#include "index/retrieval.h"

namespace ostrel::cloudindex {

// Files asked of the cloud per listing call.
inline constexpr int kFilesPerIndexRead = 200;
// The location a skipped part of a cloud search is reported under.
inline constexpr std::string_view kCloudLocation = "Cloud storage";

// The organization's cloud sources, in the cloud's order, with "cloud:" ids; the cloud's error
// when it cannot list them.
base::Result<std::vector<index::Searchable>> Sources(const base::Context& ctx,
                                                     const cloud::Client& client,
                                                     std::string_view organization_id);

class Retrieval : public index::Retrieval {
 public:
  // source_ids: the cloud's own ids (without prefix) that searches, card queries and entity
  // queries are limited to; empty for every cloud source of the organization.
  Retrieval(cloud::Client client, std::string organization_id, std::vector<std::string> source_ids);

  base::Result<std::string> Document(const base::Context& ctx,
                                     std::string_view document_id) override;
  base::Result<std::vector<index::Figure>> Figures(const base::Context& ctx,
                                                   std::string_view document_id,
                                                   int32_t page_index) override;
  base::Result<std::string> Index(const base::Context& ctx,
                                  const index::IndexArguments& arguments) override;
  base::Result<std::vector<agent::SourcePage>> ReadPages(
      const base::Context& ctx, std::string_view document_id,
      const std::vector<int32_t>& page_indices) override;
  base::Result<index::FoundDocuments> Entity(const base::Context& ctx,
                                             const index::EntityArguments& arguments) override;
  base::Result<index::FoundDocuments> FindDocuments(const base::Context& ctx,
                                                    const index::FindArguments& arguments) override;
  base::Result<index::SearchResults> Search(const base::Context& ctx,
                                            const index::SearchArguments& arguments) override;

 private:
  cloud::Client client_;
  std::string organization_id_;
  std::vector<std::string> source_ids_;
};

// A retrieval for one turn. A source id with the "cloud:" prefix binds it to that cloud source;
// any other (or none) leaves it over every cloud source of the organization.
std::unique_ptr<Retrieval> New(cloud::Client client, std::string organization_id,
                               std::string_view source_id);

}  // namespace ostrel::cloudindex
