// A map that many threads use at once, each operation under the map's own lock.
//
//   SyncMap<std::string, bool> unavailable;
//   unavailable.Set(id, true);
//   if (unavailable.Get(id)) { ... }
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace ostrel::index {

template <typename K, typename V>
class SyncMap {
 public:
  std::optional<V> Get(const K& key) const {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  bool Has(const K& key) const {
    std::lock_guard lock(mu_);
    return map_.contains(key);
  }
  void Set(const K& key, V value) {
    std::lock_guard lock(mu_);
    map_.insert_or_assign(key, std::move(value));
  }
  // Stores value unless the key is there; whether it stored it.
  bool SetIfAbsent(const K& key, V value) {
    std::lock_guard lock(mu_);
    return map_.try_emplace(key, std::move(value)).second;
  }
  void Erase(const K& key) {
    std::lock_guard lock(mu_);
    map_.erase(key);
  }
  // Erases every entry for which pred(key, value) holds.
  void EraseIf(const std::function<bool(const K&, const V&)>& pred) {
    std::lock_guard lock(mu_);
    std::erase_if(map_, [&](const auto& kv) { return pred(kv.first, kv.second); });
  }

 private:
  mutable std::mutex mu_;  // guards map_
  std::map<K, V> map_;
};

}  // namespace ostrel::index
