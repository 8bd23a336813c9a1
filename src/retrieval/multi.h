// Several document locations (this computer, cloud storage) joined into one Retrieval: searches
// and card queries go to every location at once and are merged, a slow or failing location is
// reported rather than fatal, search hits are fused by reciprocal rank and reranked, and each
// id is read from the location that owns it.
//
//   std::vector<retrieval::Location> at = {
//       {"This computer", "", index::Bind(idx, source, attached), std::chrono::seconds(4)},
//       {"Cloud storage", "cloud:", cloud_retrieval, std::chrono::seconds(8)}};
//   std::unique_ptr<index::Retrieval> r = retrieval::Multi(std::move(at), reranker);
//
// Lives for one turn and holds nothing but its locations and reranker.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "index/retrieval.h"
#include "llm/model.h"

namespace ostrel::retrieval {

inline constexpr std::string_view kThisComputer = "This computer";
inline constexpr std::string_view kCloudStorage = "Cloud storage";
inline constexpr std::chrono::seconds kLocalTimeout{4};
inline constexpr std::chrono::seconds kCloudTimeout{8};
// Hits given to the reranker, and its time limit.
inline constexpr size_t kRerankCount = 50;
inline constexpr std::chrono::seconds kRerankTimeout{3};

struct Location {
  std::string name;    // shown to the model and in notes
  std::string prefix;  // the prefix of every id it gives out; empty for none
  std::shared_ptr<index::Retrieval> retrieval;
  std::chrono::milliseconds timeout{0};  // of each search or card query; 0 or less for none
};

// "cloud" for an id that begins with "cloud:", else "local".
std::string_view KindOf(std::string_view id);

// The locations joined; the reranker may be null.
std::unique_ptr<index::Retrieval> Multi(std::vector<Location> locations,
                                        std::shared_ptr<llm::Reranker> reranker);

}  // namespace ostrel::retrieval
