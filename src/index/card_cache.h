// Cards parsed from the index's documents table, kept while nothing in the database changed,
// so the card queries (find_documents, get_entity, the company summary) parse each card once
// rather than every card at every call. Any write through the index's connection, or by
// another connection to its file, drops them all.
//
//   db.WithConnection(ctx, [&](db::Conn& c) {
//     cards.Begin(c);
//     ... for each row: auto card = cards.Card(file_id, [&] { return row.TextView(5); });
//   });
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "db/db.h"
#include "ingest/card.h"

namespace ostrel::index {

class CardCache {
 public:
  // Starts a reading on the connection, which the caller holds until its last Card: drops
  // every kept card when the database changed since the last reading.
  base::Status Begin(db::Conn& c);
  // The card of a documents row, parsed from json() when it is not kept; a card that does not
  // parse is the decoding error, and is not kept.
  base::Result<std::shared_ptr<const ingest::Card>> Card(
      std::string_view file_id, const std::function<std::string_view()>& json);

 private:
  std::mutex mu_;
  int64_t changes_ = -1;  // rows changed through the connection when the cards were kept
  int64_t version_ = -1;  // the file's data version then, which other connections move
  std::unordered_map<std::string, std::shared_ptr<const ingest::Card>> cards_;
};

}  // namespace ostrel::index
