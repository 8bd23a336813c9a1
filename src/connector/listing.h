// What an organization's listing of connected apps gives the model, before any turn's caller or
// decision: the tools' unique names, definitions and detail lines. It depends on the listing
// alone, so a `ListingCache` keeps the last one and a turn whose listing is unchanged reuses it
// rather than reading every schema and working out every name again.
//
//   auto listings = std::make_shared<connector::ListingCache>();  // one per service
//   options.listings = listings;  // every turn's ToolsetOptions
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "connector/connector.h"
#include "toolcatalog/definition.h"

namespace ostrel::connector {

// The title the person sees: the app's title, else the tool's name.
std::string ToolTitle(const Tool& tool);

// One tool of the listing as the model sees it.
struct ListedTool {
  size_t server = 0;  // index into Listing::servers
  size_t tool = 0;    // index into the server's tools
  toolcatalog::Definition definition;
  std::string detail;  // the step's detail line: "Server: Title"
};

struct Listing {
  std::vector<Server> servers;
  std::vector<ListedTool> tools;  // in the listing's order, across servers
  // Each distinct schema text read once, keyed by views into `servers`.
  std::unordered_map<std::string_view, toolcatalog::SharedSchema> schemas;
};

// The listing of `servers`; schemas whose text `previous` (when given) has read already are
// taken from it rather than read again.
std::shared_ptr<const Listing> MakeListing(std::vector<Server> servers,
                                           const Listing* previous = nullptr);

// The last listing made, shared by concurrent turns.
class ListingCache {
 public:
  // The kept listing when `servers` equals the one it was made from, else a new one, kept
  // from now on in its place.
  std::shared_ptr<const Listing> Get(const std::vector<Server>& servers);

 private:
  std::mutex mu_;
  std::shared_ptr<const Listing> last_;
};

}  // namespace ostrel::connector
