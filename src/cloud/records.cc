/*
 * Maps record type numbers to fresh content messages, stream events to optional cursors, and
 * milliseconds to timestamps and back, with no shared state.
 */
#include "cloud/records.h"

namespace ostrel::cloud {

std::unique_ptr<google::protobuf::Message> RecordContent(int type) {
  switch (type) {
    case v2::RECORD_TYPE_CONVERSATION:
      return std::make_unique<v2::ConversationContent>();
    case v2::RECORD_TYPE_TURN:
      return std::make_unique<v2::TurnContent>();
    case v2::RECORD_TYPE_SETTING:
      return std::make_unique<v2::SettingContent>();
    case v2::RECORD_TYPE_SCHEDULE:
      return std::make_unique<v2::ScheduleContent>();
    default:
      return nullptr;
  }
}

std::optional<std::string> WakeCursor(const v2::WatchChangesResponse& event) {
  if (event.event_case() != v2::WatchChangesResponse::kCursor || event.cursor().empty()) {
    return std::nullopt;
  }
  return event.cursor();
}

int64_t Millis(const google::protobuf::Timestamp& t) {
  // Anything below a millisecond is cut off. Negative times work because nanos count forward: -1 s
  // and 999,000,000 ns give -1.
  return t.seconds() * 1000 + t.nanos() / 1'000'000;
}

google::protobuf::Timestamp Timestamp(int64_t millis) {
  google::protobuf::Timestamp t;
  int64_t seconds = millis / 1000;
  int64_t rest = millis % 1000;
  // Division truncates toward zero, so -1001 first gives -1 and -1; the borrow turns that into -2
  // s and 999 ms.
  if (rest < 0) {  // nanos are never negative
    rest += 1000;
    --seconds;
  }
  t.set_seconds(seconds);
  t.set_nanos(static_cast<int32_t>(rest * 1'000'000));
  return t;
}

}  // namespace ostrel::cloud
