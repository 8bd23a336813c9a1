// The engine's form of a synced record (a conversation, turn, setting or schedule as one
// versioned, typed blob of the cloud's record service) and its codec to and from the cloud's
// messages: Encode for writes, Decode for records read from the change feed.
//
//   auto write = sync::Encode(record);     // kTooLarge when the content is over MaxDataSize
//   auto record = sync::Decode(message);   // an unknown type or unreadable data fails
#pragma once

#include <google/protobuf/message.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "ostrel/v2/record_content.pb.h"
#include "ostrel/v2/record_service.pb.h"

namespace ostrel::sync {

// The largest binary content a write may carry; the cloud refuses more.
inline constexpr size_t kMaxDataSize = 1'048'576;

// The size refusal of Encode.
inline constexpr base::ErrorKind kTooLarge{"sync: the record is too large"};

struct Record {
  std::string id;  // a UUID, the same as the local thing's
  v2::RecordType type = v2::RECORD_TYPE_UNSPECIFIED;
  std::string conversation_id;  // its own id for a conversation, its conversation's for a turn
  int64_t version = 0;          // the cloud version the local copy is based on; 0: never pushed
  bool deleted = false;         // a deletion, with no content
  std::shared_ptr<google::protobuf::Message> content;  // the type's content message
  std::string owner_id;                                // from the cloud only
  std::chrono::system_clock::time_point updated_at;    // from the cloud only
  // Local bookkeeping, never sent: unpushed changes, and the change count read with them.
  bool dirty = false;
  int64_t revision = 0;
};

// A new, empty content message of the type; "sync: unknown record type %s" otherwise.
base::Result<std::unique_ptr<google::protobuf::Message>> NewContent(v2::RecordType type);

// The write of a record. Pure.
base::Result<v2::RecordWrite> Encode(const Record& record);
// The record of a change-feed entry; a deletion's data is never read. Pure.
base::Result<Record> Decode(const v2::Record& message);

}  // namespace ostrel::sync
