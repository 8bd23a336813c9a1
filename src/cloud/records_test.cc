/*
 * Tests record contents, change-stream cursors, time conversion, the cloud storage helpers and
 * several v2 clients. Tests on the fixture script replies on v2_, call through client_, and then
 * look at the requests that v2_ and cloud_ recorded. The remaining tests call the functions
 * directly and need no server.
 */
#include "cloud/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/cloud_storage.h"
#include "cloud/v2_fixture_test.h"

namespace ostrel::cloud {
namespace {

using testing::Cloud;
using ::testing::ElementsAre;
using testing::kOrg;

v2::WatchChangesResponse Cursor(std::string cursor) {
  v2::WatchChangesResponse r;
  // Setting the field selects the cursor case even for an empty string, so Cursor("") differs from
  // a default response, which has no case at all.
  r.set_cursor(std::move(cursor));
  return r;
}

v2::WatchChangesResponse Ping() {
  v2::WatchChangesResponse r;
  // Asking for the mutable message is enough to select the ping case; nothing has to be filled in.
  r.mutable_ping();
  return r;
}

class RecordsTest : public testing::V2Test {};

TEST_F(RecordsTest, TheChangeStreamWakesOnCursorsOnly) {
  // Three events that must not wake anything stand between c1 and c2, so the test also shows that
  // reading goes on past them. The stream then ends with a scripted error.
  v2_.records.watch_changes.Events(
      {Cursor("c1"), Ping(), Cursor(""), v2::WatchChangesResponse(), Cursor("c2")},
      base::Fail(Cloud(base::Code::kUnavailable, "closing")));
  v2::WatchChangesRequest req;
  req.set_organization_id(kOrg);
  auto stream = client_->Records().WatchChanges(ctx_, req);
  ASSERT_TRUE(stream) << stream.error().Message();
  std::vector<std::string> woken;
  // Next returns false on a failure as well, so the reason for the end is known only from the
  // status read after the loop.
  while (stream->Next()) {
    if (auto cursor = WakeCursor(stream->message())) woken.push_back(*cursor);
  }
  EXPECT_THAT(woken, ElementsAre("c1", "c2"));
  ASSERT_FALSE(stream->status());
  EXPECT_EQ(stream->status().error().code(), base::Code::kUnavailable);
  EXPECT_EQ(v2_.records.watch_changes.requests()[0].organization_id(), kOrg);
  auto received = cloud_.ReceivedOn("/ostrel.v2.RecordService/WatchChanges");
  // A single request was received: the failing stream was not opened a second time.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].headers.Value("Authorization"), "Bearer tok");
}

TEST_F(RecordsTest, AWriteCarriesItsContentAndTheResultsComeBackInOrder) {
  v2::TurnContent turn;
  turn.set_position(3);
  turn.set_question("How far?");
  *turn.mutable_answered_at() = Timestamp(1'735'689'600'123);
  v2::PutRecordsRequest req;
  req.set_organization_id(kOrg);
  v2::RecordWrite* w = req.add_records();
  w->set_id("7c9e6679-7425-40de-944b-e07fc1f90ae7");
  w->set_type(v2::RECORD_TYPE_TURN);
  w->set_expected_version(4);
  w->set_data(turn.SerializeAsString());
  v2::PutRecordsResponse answer;
  // The two results differ in kind, a version and then a conflict, so a swap would show. The reply
  // is scripted and its length is independent of the one record written.
  answer.add_results()->set_version(5);
  answer.add_results()->set_conflict(true);
  v2_.records.put_records.Answer(answer);

  auto resp = client_->Records().PutRecords(ctx_, req);
  ASSERT_TRUE(resp) << resp.error().Message();
  ASSERT_EQ(resp->results_size(), 2);
  EXPECT_EQ(resp->results(0).version(), 5);
  EXPECT_TRUE(resp->results(1).conflict());

  // Decode the write as the server received it. The data is plain bytes, and the type sent beside
  // it decides which message can parse them.
  const v2::RecordWrite got = v2_.records.put_records.requests()[0].records(0);
  auto content = RecordContent(got.type());
  ASSERT_NE(content, nullptr);
  ASSERT_TRUE(content->ParseFromString(got.data()));
  // The cast holds because the type is RECORD_TYPE_TURN, for which RecordContent creates a
  // TurnContent.
  const auto& read = static_cast<const v2::TurnContent&>(*content);
  EXPECT_EQ(read.question(), "How far?");
  // The time survives being split into 1735689600 seconds and 123,000,000 nanoseconds and joined
  // again.
  EXPECT_EQ(Millis(read.answered_at()), 1'735'689'600'123);
}

// Plain integers instead of enum names pin the stored numbers too: renumbering the enum would fail
// here.
TEST(RecordContentTest, EachTypeNamesItsMessage) {
  struct Case {
    int type;
    const char* message;  // null: no content
  } cases[] = {{0, nullptr},
               {1, "ostrel.v2.ConversationContent"},
               {2, "ostrel.v2.TurnContent"},
               {3, "ostrel.v2.SettingContent"},
               {4, "ostrel.v2.ScheduleContent"},
               {5, nullptr},
               {-1, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    auto content = RecordContent(c.type);
    if (c.message == nullptr) {
      EXPECT_EQ(content, nullptr);
    } else {
      ASSERT_NE(content, nullptr);
      EXPECT_EQ(content->GetDescriptor()->full_name(), c.message);
    }
  }
  // An empty content encodes to nothing, which a write may not carry.
  EXPECT_TRUE(v2::ScheduleContent().SerializeAsString().empty());
}

TEST(RecordContentTest, NumbersNotOrderDecideTheEncoding) {
  v2::ScheduleContent s;
  s.set_runs_on(v2::SCHEDULE_TARGET_CLOUD);  // field 11, declared before 9 and 10
  s.set_computer_id("pc");
  // The tag is the field number times eight plus the wire type: 4a is field 9 with a length, 58 is
  // field 11 as a varint. The field set first is therefore written last.
  EXPECT_EQ(s.SerializeAsString(), std::string("\x4a\x02pc\x58\x02", 6));
}

TEST(TimestampTest, MillisecondsBothWays) {
  // The values -1 and -1001 exercise the borrow from the seconds; 999 is the last value before a
  // full second.
  for (int64_t ms : {int64_t{0}, int64_t{1}, int64_t{999}, int64_t{1'735'689'600'123}, int64_t{-1},
                     int64_t{-1001}}) {
    SCOPED_TRACE(ms);
    google::protobuf::Timestamp t = Timestamp(ms);
    EXPECT_GE(t.nanos(), 0);
    EXPECT_LT(t.nanos(), 1'000'000'000);
    EXPECT_EQ(Millis(t), ms);
  }
  EXPECT_EQ(Millis(google::protobuf::Timestamp()), 0);
}

TEST(CloudStorageTest, PrefixesProvidersSkipsAndDays) {
  EXPECT_EQ(WithCloudPrefix("0d9c8b7a"), "cloud:0d9c8b7a");
  EXPECT_EQ(WithoutCloudPrefix("cloud:0d9c8b7a"), "0d9c8b7a");
  EXPECT_EQ(WithoutCloudPrefix("0d9c8b7a"), "0d9c8b7a");
  EXPECT_EQ(WithoutCloudPrefix("cloud:cloud:x"), "cloud:x");  // removed once
  // The prefix is matched by case, so this id comes back unchanged.
  EXPECT_EQ(WithoutCloudPrefix("Cloud:x"), "Cloud:x");

  EXPECT_EQ(ProviderName(v2::CLOUD_PROVIDER_GOOGLE), "google");
  EXPECT_EQ(ProviderName(v2::CLOUD_PROVIDER_MICROSOFT), "microsoft");
  EXPECT_EQ(ProviderName(v2::CLOUD_PROVIDER_UNSPECIFIED), "");
  EXPECT_EQ(ProviderName(7), "");

  // The reason is kept only when it follows the source label; text without that label, even if it
  // mentions a timeout, becomes "failed".
  EXPECT_EQ(SkippedAs("source 3: timeout"), "timeout");
  EXPECT_EQ(SkippedAs("timeout while listing"), "failed");
  EXPECT_EQ(SkippedAs(""), "failed");

  google::protobuf::Timestamp late;
  late.set_seconds(1'735'775'999);  // 2025-01-01T23:59:59Z
  EXPECT_EQ(UtcDay(late), "2025-01-01");
  late.set_seconds(late.seconds() + 1);
  EXPECT_EQ(UtcDay(late), "2025-01-02");
  EXPECT_EQ(UtcDay(google::protobuf::Timestamp()), "1970-01-01");
  google::protobuf::Timestamp before;
  // One second before the epoch belongs to the previous day, so the day has to be rounded down,
  // not toward zero.
  before.set_seconds(-1);
  EXPECT_EQ(UtcDay(before), "1969-12-31");
}

TEST_F(RecordsTest, EveryClientCallsItsProcedureWithPost) {
  v2::CloudSource source;
  source.set_id("s1");
  v2::GetCloudSourceResponse got;
  *got.mutable_source() = source;
  v2_.cloud_sources.get_cloud_source.Answer(got);
  // A scripted failure, to show below that the error code reaches the caller unchanged.
  v2_.cloud_search.read_cloud_pages.Fail(Cloud(base::Code::kOutOfRange, "page 9 of 3"));

  v2::GetCloudSourceRequest get;
  get.set_organization_id(kOrg);
  // The request carries the bare id; the check on source_id below confirms that no prefix was
  // sent.
  get.set_source_id(WithoutCloudPrefix("cloud:s1"));
  auto read = client_->CloudSources().GetCloudSource(ctx_, get);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->source().id(), "s1");
  EXPECT_FALSE(read->source().has_estimate());  // no estimate, not a zero one
  EXPECT_EQ(v2_.cloud_sources.get_cloud_source.requests()[0].source_id(), "s1");

  auto pages = client_->CloudSearch().ReadCloudPages(ctx_, v2::ReadCloudPagesRequest());
  ASSERT_FALSE(pages);
  EXPECT_EQ(pages.error().code(), base::Code::kOutOfRange);

  v2::StartRunRequest start;
  start.set_schedule_id("r1");
  // No reply was scripted for this call, and it is still expected to succeed.
  auto run = client_->ScheduleRuns().StartRun(ctx_, start);
  ASSERT_TRUE(run) << run.error().Message();

  // The failed ReadCloudPages call counts as well: it reached the server once, with the same
  // method and authorization as the others.
  for (const char* path :
       {"/ostrel.v2.CloudSourceService/GetCloudSource",
        "/ostrel.v2.CloudSearchService/ReadCloudPages", "/ostrel.v2.ScheduleRunService/StartRun"}) {
    SCOPED_TRACE(path);
    auto received = cloud_.ReceivedOn(path);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, "POST");
    EXPECT_EQ(received[0].headers.Value("Authorization"), "Bearer tok");
  }
}

}  // namespace
}  // namespace ostrel::cloud
