// What the engine reads from the cloud's RecordService beyond the generated client: the content
// message a record type names, the cursor a change announcement wakes a sync with, and the
// millisecond times of the local rows as protobuf timestamps.
//
//   auto content = cloud::RecordContent(record.type());   // null: no content for this type
//   if (!content || !content->ParseFromString(record.data())) ...  // unreadable
#pragma once

#include <google/protobuf/message.h>
#include <google/protobuf/timestamp.pb.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ostrel/v2/record_content.pb.h"
#include "ostrel/v2/record_service.pb.h"

namespace ostrel::cloud {

// A new, empty content message of the type (ConversationContent, TurnContent, SettingContent,
// ScheduleContent); null for type 0 and for any number outside 1 to 4.
std::unique_ptr<google::protobuf::Message> RecordContent(int type);

// The cursor that an announcement of the change stream wakes one sync with; none for a ping,
// for an empty cursor and for an event with nothing set.
std::optional<std::string> WakeCursor(const v2::WatchChangesResponse& event);

// Milliseconds since the Unix epoch, both ways (an absent timestamp reads as 0).
int64_t Millis(const google::protobuf::Timestamp& t);
google::protobuf::Timestamp Timestamp(int64_t millis);

}  // namespace ostrel::cloud
