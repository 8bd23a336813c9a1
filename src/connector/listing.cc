#include "connector/listing.h"

#include <re2/re2.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "base/unicode.h"
#include "runes/runes.h"

namespace ostrel::connector {

namespace {

constexpr size_t kMaxPrefixRunes = 20;

// Lower case, each run of other characters one "_".
std::string Cleaned(std::string_view name) {
  static const RE2 kNameUnsafe("[^a-z0-9_]+");
  bool ascii = std::all_of(name.begin(), name.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    // The common case, without case mapping tables or a pattern.
    std::string out;
    out.reserve(name.size());
    bool run = false;
    for (char c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      bool safe = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
      if (safe) {
        out += c;
      } else if (!run) {
        out += '_';
      }
      run = !safe;
    }
    return out;
  }
  std::string out = base::ToLowerText(name);
  RE2::GlobalReplace(&out, kNameUnsafe, "_");
  return out;
}

std::string Cut(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);  // no more runes than bytes
  return std::string(runes::Truncate(text, n));
}

// The server's part of its tools' names.
std::string NamePrefix(std::string_view server_name) {
  std::string prefix = Cleaned(server_name);
  size_t first = prefix.find_first_not_of('_');
  prefix = first == std::string::npos
               ? ""
               : prefix.substr(first, prefix.find_last_not_of('_') - first + 1);
  return Cut(prefix, kMaxPrefixRunes);
}

// A name not in `taken` (a set of strings or of views), left for the caller to mark taken.
// `next`, when given, holds for each cut name the suffix to try first: names are only ever
// added, so every smaller suffix is still taken, and the tenth copy of an app does not try
// "_2" to "_9" again.
template <typename Taken>
std::string UniqueWithPrefix(const Taken& taken, std::unordered_map<std::string, int>* next,
                             std::string_view prefix, std::string_view tool_name) {
  std::string joined(prefix);
  joined += '_';
  joined += Cleaned(tool_name);
  std::string base =
      joined.size() <= kMaxToolNameRunes ? std::move(joined) : Cut(joined, kMaxToolNameRunes);
  if (!taken.contains(base)) return base;
  int* first = next ? &next->try_emplace(base, 2).first->second : nullptr;
  for (int n = first ? *first : 2;; ++n) {
    std::string suffix = "_" + std::to_string(n);
    std::string name = Cut(base, kMaxToolNameRunes - suffix.size()) + suffix;
    if (!taken.contains(name)) {
      if (first) *first = n + 1;
      return name;
    }
  }
}

toolcatalog::Definition Definition(const Server& server, const Tool& tool, std::string name,
                                   toolcatalog::SharedSchema arguments) {
  toolcatalog::Definition d;
  d.name = std::move(name);
  d.title = ToolTitle(tool);
  d.arguments = std::move(arguments);
  std::string description;
  description.reserve(server.name.size() + d.title.size() + tool.description.size() + 4);
  description += server.name;
  description += ": ";
  if (d.title != tool.name) {
    description += d.title;
    description += ". ";
  }
  description += tool.description;
  std::string_view trimmed = runes::TrimSpace(description);
  d.description =
      trimmed.size() == description.size() ? std::move(description) : std::string(trimmed);
  return d;
}

}  // namespace

std::string ToolTitle(const Tool& tool) { return tool.title.empty() ? tool.name : tool.title; }

std::string UniqueName(std::unordered_set<std::string>& taken, std::string_view server_name,
                       std::string_view tool_name) {
  std::string name = UniqueWithPrefix(taken, nullptr, NamePrefix(server_name), tool_name);
  taken.insert(name);
  return name;
}

std::shared_ptr<const Listing> MakeListing(std::vector<Server> servers, const Listing* previous) {
  auto listing = std::make_shared<Listing>();
  listing->servers = std::move(servers);
  size_t count = 0;
  for (const Server& s : listing->servers) count += s.tools.size();
  listing->tools.reserve(count);
  // Views of the names in `listing->tools`, which never moves: it was reserved whole.
  std::unordered_set<std::string_view> taken;
  std::unordered_map<std::string, int> next;
  taken.reserve(count);
  // Tools of one app often share a schema, and an app connected twice gives the same texts
  // again.
  auto& schemas = listing->schemas;
  for (size_t si = 0; si < listing->servers.size(); ++si) {
    const Server& s = listing->servers[si];
    const std::string prefix = NamePrefix(s.name);
    for (size_t ti = 0; ti < s.tools.size(); ++ti) {
      const Tool& tool = s.tools[ti];
      auto read = schemas.find(tool.schema);
      if (read == schemas.end()) {
        const toolcatalog::SharedSchema* known = nullptr;
        if (previous) {
          auto it = previous->schemas.find(tool.schema);
          if (it != previous->schemas.end()) known = &it->second;
        }
        read =
            schemas
                .emplace(tool.schema,
                         known ? *known : toolcatalog::SharedSchema(ArgumentsSchema(tool.schema)))
                .first;
      }
      listing->tools.push_back(
          {.server = si,
           .tool = ti,
           .definition =
               Definition(s, tool, UniqueWithPrefix(taken, &next, prefix, tool.name), read->second),
           .detail = s.name + ": " + ToolTitle(tool)});
      taken.insert(listing->tools.back().definition.name);
    }
  }
  return listing;
}

std::shared_ptr<const Listing> ListingCache::Get(const std::vector<Server>& servers) {
  std::shared_ptr<const Listing> last;
  {
    std::lock_guard<std::mutex> lock(mu_);
    last = last_;
  }
  if (last && last->servers == servers) return last;
  auto made = MakeListing(servers, last.get());
  std::lock_guard<std::mutex> lock(mu_);
  last_ = made;
  return made;
}

}  // namespace ostrel::connector
