/*
 * Converts records to cloud writes and feed entries back to records, returning each refusal as an
 * error. Both directions rely on NewContent: Encode compares the content's type with it, and
 * Decode parses the data into it.
 */
#include "sync/record.h"

#include <algorithm>
#include <limits>

#include "base/quote.h"
#include "base/uuid.h"
#include "cloud/enum_name.h"
#include "cloud/records.h"

namespace ostrel::sync {

base::Result<std::unique_ptr<google::protobuf::Message>> NewContent(v2::RecordType type) {
  auto content = cloud::RecordContent(type);
  if (!content) return base::Fail("sync: unknown record type " + cloud::EnumName(type));
  return content;
}

base::Result<v2::RecordWrite> Encode(const Record& r) {
  if (auto id = base::Uuid::Parse(r.id); !id) {
    return base::Fail(id.error().Wrap("sync: record id " + base::Quote(r.id)));
  }
  auto empty = NewContent(r.type);
  if (!empty) return base::Fail(empty.error());
  // Null is tested first, as the descriptor is read through the pointer.
  if (!r.content || r.content->GetDescriptor() != (*empty)->GetDescriptor()) {
    return base::Fail("sync: record " + r.id + " of type " + cloud::EnumName(r.type) +
                      " has no content of that type");
  }
  std::string data;
  if (!r.content->SerializeToString(&data)) {
    return base::Fail("sync: marshal record " + r.id + ": the content does not encode");
  }
  // A message holding only defaults encodes to zero bytes, so a setting with the value "" ends
  // here.
  if (data.empty()) return base::Fail("sync: record " + r.id + " has empty content");
  if (data.size() > kMaxDataSize) {
    return base::Fail(kTooLarge, std::string(kTooLarge.name()) + ": record " + r.id + " is " +
                                     std::to_string(data.size()) + " bytes");
  }
  v2::RecordWrite w;
  w.set_id(r.id);
  w.set_type(r.type);
  w.set_conversation_id(r.conversation_id);
  w.set_expected_version(r.version);
  w.set_data(std::move(data));
  return w;
}

base::Result<Record> Decode(const v2::Record& m) {
  Record r;
  r.id = m.id();
  r.type = m.type();
  r.conversation_id = m.conversation_id();
  r.version = m.version();
  r.deleted = m.deleted();
  r.owner_id = m.owner_id();
  // Kept within what a time point holds (some 292 years around the epoch).
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  // The limit is 9223372035 seconds; the second taken off leaves room for the nanos added below,
  // so the sum cannot overflow 64-bit nanoseconds.
  const int64_t seconds = std::clamp<int64_t>(m.updated_at().seconds(), -kMaxSeconds, kMaxSeconds);
  r.updated_at = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(seconds) + std::chrono::nanoseconds(m.updated_at().nanos())));
  // This must come before the type lookup, so that a deletion of an unknown type still decodes.
  if (r.deleted) return r;
  auto content = NewContent(r.type);
  if (!content) return base::Fail(content.error());
  // Empty data parses as well and gives a content with defaults.
  if (!(*content)->ParseFromString(m.data())) {
    return base::Fail("sync: unmarshal record " + r.id + ": the data is not a " +
                      std::string((*content)->GetDescriptor()->name()));
  }
  r.content = std::move(*content);
  return r;
}

}  // namespace ostrel::sync
