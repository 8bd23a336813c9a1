// Parsed cards kept while the database is unchanged.
#include "index/card_cache.h"

#include <sqlite3.h>

#include "json/json.h"

namespace ostrel::index {

base::Status CardCache::Begin(db::Conn& c) {
  auto q = c.Query("PRAGMA data_version");
  if (!q) return base::Fail(q.error());
  auto row = q->Step();
  if (!row) return base::Fail(row.error());
  int64_t version = *row ? q->Int64(0) : -1;
  int64_t changes = sqlite3_total_changes64(c.raw());
  std::lock_guard lock(mu_);
  if (changes != changes_ || version != version_ || version < 0) {
    cards_.clear();
    changes_ = changes;
    version_ = version;
  }
  return {};
}

// json() is called only on a miss and under the lock, so it must not call back into this cache. A
// returned card outlives a later clear, since the caller shares its ownership.
base::Result<std::shared_ptr<const ingest::Card>> CardCache::Card(
    std::string_view file_id, const std::function<std::string_view()>& json) {
  std::lock_guard lock(mu_);
  std::string key(file_id);
  if (auto it = cards_.find(key); it != cards_.end()) return it->second;
  auto card = std::make_shared<ingest::Card>();
  if (auto d = json::Decode(json(), card.get(), {.allow_unknown_fields = true}); !d) {
    return base::Fail(d.error());
  }
  std::shared_ptr<const ingest::Card> kept = std::move(card);
  cards_.emplace(std::move(key), kept);
  return kept;
}

}  // namespace ostrel::index
