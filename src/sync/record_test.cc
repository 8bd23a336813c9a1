/*
 * Tests the record codec in both directions: what Encode carries over and what it refuses, with
 * exact messages, and how Decode treats live entries, deletions, extreme times and bad input.
 * Records for Encode are built as structs, while entries for Decode are filled in as cloud
 * messages.
 */
#include "sync/record.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::sync {
namespace {

// Both ids are well-formed UUIDs, since Encode checks the record's id before anything else.
constexpr char kId[] = "0b0c9f0e-9a3b-4d44-8f55-3f1f1b7f2a10";
constexpr char kConversation[] = "6a1c2f1e-0c6a-4f8e-9d55-1e2f3a4b5c6d";

// The default for a valid record here; with the value "" its content encodes to nothing, which
// Encode refuses.
Record Setting(std::string value) {
  auto c = std::make_shared<v2::SettingContent>();
  c->set_value(std::move(value));
  return Record{.id = kId, .type = v2::RECORD_TYPE_SETTING, .content = c};
}

// A setting whose content encodes to exactly n bytes (field 2's tag and a 3-byte length).
Record SettingOfSize(size_t n) { return Setting(std::string(n - 4, 'x')); }

TEST(Encode, CarriesIdTypeConversationVersionAndData) {
  auto c = std::make_shared<v2::TurnContent>();
  c->set_question("why?");
  Record r{.id = kId,
           .type = v2::RECORD_TYPE_TURN,
           .conversation_id = kConversation,
           .version = 7,
           .content = c,
           .owner_id = "someone",
           .dirty = true,
           .revision = 3};
  auto w = Encode(r);
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  EXPECT_EQ(w->id(), kId);
  EXPECT_EQ(w->type(), v2::RECORD_TYPE_TURN);
  EXPECT_EQ(w->conversation_id(), kConversation);
  EXPECT_EQ(w->expected_version(), 7);
  // The data is parsed back instead of compared as bytes, because protobuf does not promise one
  // fixed encoding.
  v2::TurnContent back;
  ASSERT_TRUE(back.ParseFromString(w->data()));
  EXPECT_EQ(back.question(), "why?");
}

TEST(Encode, TheLimitIsOneMebibyteInclusive) {
  // The value has 1048572 characters; one tag byte and three length bytes bring it to exactly
  // 1048576, which still passes.
  auto at = SettingOfSize(kMaxDataSize);
  auto w = Encode(at);
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  EXPECT_EQ(w->data().size(), kMaxDataSize);

  auto over = Encode(SettingOfSize(kMaxDataSize + 1));
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().Is(kTooLarge));
  EXPECT_EQ(over.error().Message(),
            std::string("sync: the record is too large: record ") + kId + " is 1048577 bytes");
}

// The first case breaks two rules at once, so its message shows which check runs first. The others
// each reach a later check.
TEST(Encode, RefusesInTheOrderOfItsChecks) {
  struct Case {
    const char* name;
    Record record;
    std::string message;
  };
  // Missing content and content of another type fail in the same check, so both give the same
  // message.
  auto turn_without = Record{.id = kId, .type = v2::RECORD_TYPE_TURN};
  auto turn_with_conversation = Record{.id = kId,
                                       .type = v2::RECORD_TYPE_TURN,
                                       .content = std::make_shared<v2::ConversationContent>()};
  const Case cases[] = {
      {"bad id before unknown type", Record{.id = "nope", .type = static_cast<v2::RecordType>(9)},
       "sync: record id \"nope\": invalid UUID length: 4"},
      {"type 0", Record{.id = kId}, "sync: unknown record type RECORD_TYPE_UNSPECIFIED"},
      {"turn without content", turn_without,
       std::string("sync: record ") + kId +
           " of type RECORD_TYPE_TURN has no content of that type"},
      {"turn with a conversation's content", turn_with_conversation,
       std::string("sync: record ") + kId +
           " of type RECORD_TYPE_TURN has no content of that type"},
      {"empty setting", Setting(""), std::string("sync: record ") + kId + " has empty content"},
  };
  for (const auto& c : cases) {
    auto w = Encode(c.record);
    ASSERT_FALSE(w.has_value()) << c.name;
    EXPECT_EQ(w.error().Message(), c.message) << c.name;
    // Only the size refusal may carry this kind, so that callers can tell it from the rest.
    EXPECT_FALSE(w.error().Is(kTooLarge)) << c.name;
  }
}

// Encode never looks at the deleted flag, so this record encodes like a live one. Without content
// it would be refused.
TEST(Encode, DoesNotRefuseADeletionThatHasContent) {
  auto r = Setting("1");
  r.deleted = true;
  EXPECT_TRUE(Encode(r).has_value());
}

TEST(Decode, ReadsTheFeedEntry) {
  v2::ConversationContent c;
  c.set_title("Plans");
  v2::Record m;
  m.set_id(kId);
  m.set_type(v2::RECORD_TYPE_CONVERSATION);
  m.set_conversation_id(kId);
  m.set_version(4);
  m.set_owner_id("u-2");
  m.mutable_updated_at()->set_seconds(1'700'000'000);
  m.mutable_updated_at()->set_nanos(123'000'000);
  m.set_data(c.SerializeAsString());
  auto r = Decode(m);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->id, kId);
  EXPECT_EQ(r->type, v2::RECORD_TYPE_CONVERSATION);
  EXPECT_EQ(r->conversation_id, kId);
  EXPECT_EQ(r->version, 4);
  EXPECT_EQ(r->owner_id, "u-2");
  // Seconds and nanos add up: 1700000000 s and 123000000 ns make 1700000000123 ms.
  EXPECT_EQ(r->updated_at,
            std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123)));
  EXPECT_FALSE(r->deleted || r->dirty || r->revision != 0);
  // The cast succeeds only if Decode created the generated class that belongs to the type.
  auto* content = dynamic_cast<v2::ConversationContent*>(r->content.get());
  ASSERT_NE(content, nullptr);
  EXPECT_EQ(content->title(), "Plans");

  // An unset time reads as zero seconds and zero nanos, hence the epoch.
  m.clear_updated_at();
  m.clear_data();
  r = Decode(m);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->updated_at, std::chrono::system_clock::time_point());  // the epoch
  ASSERT_NE(r->content, nullptr);  // empty data: an empty content
}

// Type 9 and the garbage data would each fail a live entry; they pass here because Decode returns
// before it looks at either.
TEST(Decode, ADeletionKeepsItsFieldsAndHasNoContentWhateverItsTypeOrData) {
  v2::Record m;
  m.set_id(kId);
  m.set_type(static_cast<v2::RecordType>(9));
  m.set_conversation_id(kConversation);
  m.set_version(11);
  m.set_deleted(true);
  m.set_owner_id("u-1");
  m.mutable_updated_at()->set_seconds(5);
  m.set_data("\xff\xff garbage");
  auto r = Decode(m);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(r->deleted);
  EXPECT_EQ(r->content, nullptr);
  EXPECT_EQ(r->conversation_id, kConversation);
  EXPECT_EQ(r->version, 11);
  EXPECT_EQ(r->owner_id, "u-1");
  EXPECT_EQ(r->updated_at, std::chrono::system_clock::time_point(std::chrono::seconds(5)));
}

// The time is clamped to 9223372035 seconds, in the year 2262, which is just above the 9000000000
// compared with. Unclamped, the nanoseconds would overflow.
TEST(Decode, ATimeFarFromNowStaysInRange) {
  v2::Record m;
  m.set_id(kId);
  m.set_type(v2::RECORD_TYPE_SETTING);
  m.mutable_updated_at()->set_seconds(253'402'300'799);  // the last second of year 9999
  auto r = Decode(m);
  ASSERT_TRUE(r.has_value());
  EXPECT_GT(r->updated_at,
            std::chrono::system_clock::time_point(std::chrono::seconds(9'000'000'000)));
}

TEST(Decode, RefusesUnknownTypesAndUnreadableData) {
  v2::Record m;
  m.set_id(kId);
  m.set_type(static_cast<v2::RecordType>(9));
  auto r = Decode(m);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "sync: unknown record type 9");

  // The type has to be a known one now, or Decode would fail before it reads the data.
  m.set_type(v2::RECORD_TYPE_TURN);
  m.set_data("\x0a\xff");  // a length that runs past the end
  r = Decode(m);
  ASSERT_FALSE(r.has_value());
  // Only the start is compared; the rest of the message names the protobuf type.
  EXPECT_TRUE(r.error().Message().starts_with(std::string("sync: unmarshal record ") + kId + ": "))
      << r.error().Message();
}

}  // namespace
}  // namespace ostrel::sync
