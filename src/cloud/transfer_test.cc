/*
 * Checks the upload of one file to a dataset, with its form, retries and errors, and the download
 * of a file by its address, against a fake cloud on the local machine. A test first scripts the
 * endpoint with Answers, then calls Upload, which runs the real upload on a fake clock while a
 * second thread moves that clock. The endpoint's handler notes when each request arrives, and
 * Waits turns those times into the pauses between attempts. The handler and the test share the
 * arrival list under one mutex. Two small table tests cover the form's file name and the
 * Retry-After header without a cloud.
 */
#include "cloud/transfer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "cloud/cloud_fixture_test.h"
#include "cloud/errors.h"
#include "cloud/v2_fixture_test.h"
#include "http/refusing_port_test.h"

namespace ostrel::cloud {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

constexpr char kDataset[] = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
// Holds the same id as kDataset. The two must change together, or the uploads miss the scripted
// handler.
constexpr char kUploadPath[] = "/v1/datasets/6ba7b810-9dad-11d1-80b4-00c04fd430c8/files";
constexpr char kKey[] = "2ed6657d-e927-568b-95e1-2665a8aea6a2";

// A file in memory that counts the reads made of it. It keeps no position, so one instance can
// serve several attempts and several uploads.
class Bytes : public ReaderAt {
 public:
  explicit Bytes(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> ReadAt(char* out, size_t n, uint64_t offset) const override {
    reads_.fetch_add(1);
    // Zero bytes mean the end of the file. The check also keeps the subtraction below from
    // wrapping around when the offset lies past the end.
    if (offset >= data_.size()) return size_t{0};
    // Gives fewer bytes than asked near the end: with 9 bytes of data, a read of 10 at offset 4
    // gets 5.
    size_t got = std::min<size_t>(n, data_.size() - offset);
    std::memcpy(out, data_.data() + offset, got);
    return got;
  }
  // Mutable because ReadAt is const, and atomic so that the count holds whichever thread reads.
  mutable std::atomic<int> reads_ = 0;

 private:
  std::string data_;
};

// The answer to a successful upload. It has a field beside the asset, so each test that expects
// success also shows that an extra field does not break the parsing. The id and name go into the
// JSON unescaped and must hold no quotes or backslashes.
fakecloud::Answer Created(std::string id, std::string name) {
  return {.status = 201,
          .body = R"({"asset":{"id":")" + id + R"(","name":")" + name +
                  R"(","checksum":"ignored"},"later":1})"};
}

fakecloud::Answer Busy(std::string retry_after) {
  fakecloud::Answer a{.status = 503, .body = "busy"};
  // An empty argument leaves the header out altogether, which is how a test scripts a 503 without
  // Retry-After.
  if (!retry_after.empty()) a.headers.Set("Retry-After", std::move(retry_after));
  return a;
}

class TransferTest : public testing::V2Test {
 protected:
  // The answers of the upload endpoint, one per request (the last one repeats); each request's
  // arrival time on the test's clock is kept.
  void Answers(std::vector<fakecloud::Answer> answers) {
    // The handler holds its own copy of the answers, since it runs after this call has returned.
    cloud_.Handle(kUploadPath, [this, answers](const base::Context&, const fakecloud::Received&) {
      std::lock_guard lock(mu_);
      arrivals_.push_back(clock_->Now());
      // Requests take the answers in turn: with two answers, three requests get numbers 0, 1 and
      // 1. The list must not be empty. The arrivals are not cleared by another call of Answers, so
      // a second script in the same test should hold a single answer, or it would not start at its
      // first one.
      size_t i = std::min(arrivals_.size() - 1, answers.size() - 1);
      return answers[i];
    });
  }

  // Uploads on the fake clock, moving it a second at a time while the upload waits.
  base::Result<v1::Asset> Upload(const Client& client, const ReaderAt& body, uint64_t size,
                                 std::string name = "report.pdf") {
    std::atomic<bool> done = false;
    // The upload blocks the test's thread while it waits on the fake clock, so another thread has
    // to move the time.
    std::thread mover([&] {
      while (!done.load()) {
        // Time moves only while something waits on the clock. A test can therefore compare the
        // clock before and after an upload to learn whether it waited at all.
        if (clock_->Pending() > 0) clock_->Advance(std::chrono::seconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    auto asset = UploadDatasetFile(base::WithClock(ctx_, clock_), client, kDataset, name,
                                   "application/pdf", body, size, kKey);
    // Has to come before the join, as the mover leaves its loop only on this flag.
    done = true;
    mover.join();
    return asset;
  }

  // The waits between the requests, in seconds.
  std::vector<int64_t> Waits() {
    std::lock_guard lock(mu_);
    std::vector<int64_t> waits;
    // Starts at the second arrival, so one request or none gives an empty list. Arrivals at 0, 30,
    // 33 and 63 seconds give 30, 3 and 30.
    for (size_t i = 1; i < arrivals_.size(); ++i) {
      waits.push_back(
          std::chrono::duration_cast<std::chrono::seconds>(arrivals_[i] - arrivals_[i - 1])
              .count());
    }
    return waits;
  }

  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
  std::mutex mu_;
  // Guarded by mu_: the endpoint's handler appends while a request is served, and Waits reads.
  std::vector<base::Clock::time_point> arrivals_;
};

TEST_F(TransferTest, TheFormCarriesTheFileBetweenItsHeadAndTail) {
  Answers({Created("a1", "report.pdf")});
  // Line breaks and a line starting with two dashes look like the form's own framing. The file has
  // to pass through unchanged all the same, since the form is delimited by its boundary alone.
  const std::string file = "%PDF-1.7\r\n--not a boundary\r\n\0end";
  Bytes body(file);
  auto asset = Upload(*client_, body, file.size());
  ASSERT_TRUE(asset) << asset.error().Message();
  EXPECT_EQ(asset->id(), "a1");
  EXPECT_EQ(asset->name(), "report.pdf");

  auto got = cloud_.ReceivedOn(kUploadPath);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].headers.Value("Authorization"), "Bearer tok");
  EXPECT_EQ(got[0].headers.Value("Idempotency-Key"), kKey);
  std::string type(got[0].headers.Value("Content-Type"));
  // Asserted rather than expected, because the boundary cut out below is needed to build the
  // expected body.
  ASSERT_THAT(type, MatchesRegex("multipart/form-data; boundary=[0-9a-f]{60}"));
  std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_EQ(got[0].body, "--" + boundary +
                             "\r\nContent-Disposition: form-data; filename=report.pdf; name=file"
                             "\r\nContent-Type: application/pdf\r\n\r\n" +
                             file + "\r\n--" + boundary + "--\r\n");
  // The length covers the whole form, head and tail included, and not just the file.
  EXPECT_EQ(got[0].headers.Value("Content-Length"), std::to_string(got[0].body.size()));
}

// A file of `size` bytes made from their offsets, held nowhere; keeps the largest read asked
// for and how many bytes it gave.
class Generated : public ReaderAt {
 public:
  explicit Generated(uint64_t size) : size_(size) {}
  // The pattern does not repeat every 256 bytes, as the plain low byte of the offset would: bytes
  // 256 apart differ by 6, since 256 * 131 / 128 is 262. A block sent from the wrong one of two
  // such places therefore shows.
  static char At(uint64_t offset) { return static_cast<char>((offset * 131) >> 7); }
  // The whole file in memory, needed only to compare it with what the cloud received.
  std::string Whole() const {
    std::string out(size_, '\0');
    for (uint64_t i = 0; i < size_; ++i) out[i] = At(i);
    return out;
  }
  base::Result<size_t> ReadAt(char* out, size_t n, uint64_t offset) const override {
    std::lock_guard lock(mu_);
    // Records what was asked and not what was given, as the request shows how large a buffer the
    // upload reads into.
    largest_ask_ = std::max(largest_ask_, n);
    // The comparison is made in 64 bits. The result is never above `n`, so the cast back to size_t
    // loses nothing.
    size_t got = offset >= size_ ? 0 : static_cast<size_t>(std::min<uint64_t>(n, size_ - offset));
    for (size_t i = 0; i < got; ++i) out[i] = At(offset + i);
    given_ += got;
    return got;
  }
  size_t largest_ask() const {
    std::lock_guard lock(mu_);
    return largest_ask_;
  }
  uint64_t given() const {
    std::lock_guard lock(mu_);
    return given_;
  }

 private:
  uint64_t size_;
  mutable std::mutex mu_;
  mutable size_t largest_ask_ = 0;  // guarded by mu_
  mutable uint64_t given_ = 0;      // guarded by mu_
};

// The busy first answer forces a second attempt, which lets the test tell a file read again from
// one kept in memory after the first pass.
TEST_F(TransferTest, TheFileGoesOutInBoundedReadsAfreshInEveryAttempt) {
  Answers({Busy("1"), Created("big", "big.bin")});
  constexpr uint64_t kSize = 24 << 20;
  Generated file(kSize);
  auto asset = Upload(*client_, file, kSize, "big.bin");
  ASSERT_TRUE(asset) << asset.error().Message();
  EXPECT_EQ(asset->id(), "big");

  // No read asks for more than a small share of the file, and each attempt reads it once.
  EXPECT_GT(file.largest_ask(), 0u);
  // For this file of 25165824 bytes the bound is 1572864, so reading it whole, or in a few large
  // parts, fails here.
  EXPECT_LE(file.largest_ask(), kSize / 16);
  // Two attempts give every byte twice. A form buffered for the retry would leave this at kSize.
  EXPECT_EQ(file.given(), 2 * kSize);
  auto got = cloud_.ReceivedOn(kUploadPath);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].body, got[1].body);
  EXPECT_EQ(got[1].headers.Value("Idempotency-Key"), kKey);
  std::string type(got[1].headers.Value("Content-Type"));
  std::string boundary = type.substr(type.find('=') + 1);
  // The head comes from the function under MultipartHeadTest, which pins its text down, so this
  // test only has to show that head, file and tail are joined without loss.
  std::string expected = internal::MultipartHead(boundary, "big.bin", "application/pdf") +
                         file.Whole() + "\r\n--" + boundary + "--\r\n";
  // Compared first, so that a wrong length is reported as two numbers.
  EXPECT_EQ(got[1].body.size(), expected.size());
  EXPECT_TRUE(got[1].body == expected);  // not printed whole when it differs
  EXPECT_EQ(got[1].headers.Value("Content-Length"), std::to_string(expected.size()));
}

// The reader runs dry after 9 bytes although 1000 were promised. Another attempt would meet the
// same end, so the upload has to give up at once.
TEST_F(TransferTest, AFileShorterThanItsSizeFailsWithoutARetry) {
  Answers({Created("never", "x")});
  Bytes body("only this");
  auto start = clock_->Now();
  auto asset = Upload(*client_, body, 1000);
  ASSERT_FALSE(asset);
  EXPECT_THAT(asset.error().Message(), HasSubstr("the file ended before its size"));
  EXPECT_EQ(clock_->Now(), start);             // no wait, no second attempt
  EXPECT_EQ(cloud_.CountOn(kUploadPath), 0u);  // the cloud took no file
}

// A name takes one of three forms. A plain token stands bare; a space, quote, backslash or
// separator makes it a quoted string with quotes and backslashes escaped; a control character or
// anything outside ASCII moves it to the extended parameter, percent-encoded byte by byte. In that
// last form "ü" becomes %C3%BC and the space becomes %20, while a quoted name keeps its space.
TEST(MultipartHeadTest, FileNamesAsTokensQuotedOrExtended) {
  struct Case {
    std::string name;
    std::string parameter;
  } cases[] = {
      {"report.pdf", "filename=report.pdf"},
      {"my report.pdf", "filename=\"my report.pdf\""},
      {"a\"b\\c.pdf", "filename=\"a\\\"b\\\\c.pdf\""},
      {"x;y=z.pdf", "filename=\"x;y=z.pdf\""},
      {"Grüße 1.pdf", "filename*=utf-8''Gr%C3%BC%C3%9Fe%201.pdf"},
      {"tab\there", "filename*=utf-8''tab%09here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::MultipartHead("b0", c.name, "text/plain"),
              "--b0\r\nContent-Disposition: form-data; " + c.parameter +
                  "; name=file\r\nContent-Type: text/plain\r\n\r\n");
  }
}

// Only a whole number above zero counts; zero, negatives, fractions, dates and an empty value fall
// back to 30. The function itself sets no upper limit, as 120 comes back as 120; the cap shows in
// the waits of an upload.
TEST(RetryAfterTest, SecondsAboveZeroElseThirty) {
  struct Case {
    std::string header;
    int64_t seconds;
  } cases[] = {{"3", 3},
               {"120", 120},
               {"0", 30},
               {"-5", 30},
               {"", 30},
               {"2.5", 30},
               {"Wed, 21 Oct 2015 07:28:00 GMT", 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(internal::RetryAfter(c.header).count(), c.seconds);
  }
}

TEST_F(TransferTest, BusyAnswersAreRetriedWithTheSameKeyAndCappedWaits) {
  Answers({Busy("120"), Busy("3"), Busy("0"), Busy("Wed, 21 Oct 2015 07:28:00 GMT")});
  Bytes body("data");
  auto asset = Upload(*client_, body, 4);
  ASSERT_FALSE(asset);
  EXPECT_TRUE(asset.error().Is(kErrUploadBusy));
  EXPECT_EQ(asset.error().Message(), "Ostrel Cloud is busy with other uploads: try again later");
  // Four requests have three waits between them. The 120 is capped to 30, the 3 is kept and the 0
  // becomes the default of 30. The header of the fourth answer is not used, because that answer
  // ends the upload.
  EXPECT_THAT(Waits(), ElementsAre(30, 3, 30));
  auto got = cloud_.ReceivedOn(kUploadPath);
  ASSERT_EQ(got.size(), 4u);
  std::string first_boundary(got[0].headers.Value("Content-Type"));
  for (const auto& r : got) {
    EXPECT_EQ(r.headers.Value("Idempotency-Key"), kKey);
    EXPECT_EQ(r.headers.Value("Content-Type"), first_boundary);  // the form is built once
    EXPECT_EQ(r.body, got[0].body);                              // the file read afresh each time
  }
  // At least one read per attempt; the exact number depends on how the upload sizes its reads.
  EXPECT_GE(body.reads_.load(), 4);
}

// A 503 without a Retry-After header waits the default 30 seconds.
TEST_F(TransferTest, ABusyAnswerThenTheAsset) {
  Answers({Busy(""), Created("a2", "x")});
  Bytes body("data");
  auto asset = Upload(*client_, body, 4);
  ASSERT_TRUE(asset) << asset.error().Message();
  EXPECT_EQ(asset->id(), "a2");
  EXPECT_THAT(Waits(), ElementsAre(30));
}

// Status and body together decide the error. A 409 is an existing name whatever code its body
// gives, and a 422 is an unreadable file unless its code is "too_large", which reads like a 413.
// Elsewhere a known code in the body is passed on, even under status 200, and an unknown or absent
// one leaves only the status to report.
TEST_F(TransferTest, RefusalsByStatus) {
  struct Case {
    int status;
    std::string body;
    const base::ErrorKind* kind;  // null: judged by code and text
    std::optional<base::Code> code;
    std::string message;
  } cases[] = {
      {200, "", nullptr, std::nullopt, "Ostrel Cloud answered the upload with HTTP status 200"},
      {200, R"({"code":"not_found","message":"no dataset"})", nullptr, base::Code::kNotFound,
       "not_found: no dataset"},
      {409, R"({"code":"whatever","message":"same name"})", nullptr, base::Code::kAlreadyExists,
       "already_exists: same name"},
      {413, "", &kErrFileTooLarge, std::nullopt, "the file is larger than Ostrel Cloud takes"},
      {415, "", &kErrFileType, std::nullopt, "the dataset does not take this type of file"},
      {422, R"({"code":"too_large"})", &kErrFileTooLarge, std::nullopt,
       "the file is larger than Ostrel Cloud takes"},
      {422, R"({"code":"broken_pdf"})", &kErrInvalidFile, std::nullopt,
       "Ostrel Cloud cannot read the file: broken_pdf"},
      {422, "", &kErrInvalidFile, std::nullopt, "Ostrel Cloud cannot read the file: "},
      {425, "", &kErrStorageUnmeasured, std::nullopt,
       "the organization's storage is being measured: try again in a moment"},
      {507, "", &kErrStorageLimit, std::nullopt, "the organization's storage is full"},
      {400, R"({"code":"invalid_argument","message":"name: empty"})", nullptr,
       base::Code::kInvalidArgument, "invalid_argument: name: empty"},
      {400, R"({"code":"nonsense","message":"?"})", nullptr, std::nullopt,
       "Ostrel Cloud answered the upload with HTTP status 400"},
      {401, R"({"code":"unauthenticated","message":"expired"})", nullptr,
       base::Code::kUnauthenticated, "unauthenticated: expired"},
      {302, "", nullptr, std::nullopt, "Ostrel Cloud answered the upload with HTTP status 302"},
  };
  Bytes body("data");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    fakecloud::Answer answer{.status = c.status, .body = c.body};
    // Every answer names another place, so a client that followed redirects would be seen at
    // "/elsewhere".
    answer.headers.Set("Location", cloud_.url() + "/elsewhere");
    Answers({answer});
    // All cases share one cloud, whose count keeps growing, so each looks only at the difference.
    size_t before = cloud_.CountOn(kUploadPath);
    auto asset = Upload(*client_, body, 4);
    ASSERT_FALSE(asset);
    EXPECT_EQ(asset.error().Message(), c.message);
    if (c.kind != nullptr) {
      EXPECT_TRUE(asset.error().Is(*c.kind));
    }
    if (c.code) {
      EXPECT_EQ(asset.error().code(), c.code);
    }
    EXPECT_EQ(cloud_.CountOn(kUploadPath), before + 1);  // no retry
  }
  EXPECT_EQ(cloud_.CountOn("/elsewhere"), 0u);  // no redirect followed
  Answers({{.status = 422, .body = R"({"code":"broken_pdf"})"}});
  auto invalid = Upload(*client_, body, 4);
  ASSERT_FALSE(invalid);
  // The cloud's own code can be read back from the error without parsing its message.
  EXPECT_EQ(InvalidFileCode(invalid.error()), "broken_pdf");
}

// Calls UploadDatasetFile directly, since the Upload helper would move the clock and end the wait.
// Here the time stands still and only the cancel can end it.
TEST_F(TransferTest, AContextThatEndsDuringTheWaitEndsTheUpload) {
  Answers({Busy("3")});
  Bytes body("data");
  auto [ctx, cancel] = base::WithCancel(base::WithClock(ctx_, clock_));
  std::thread canceler([&, cancel = cancel] {
    // Cancels only once the upload waits on the clock. An earlier cancel could hit the request
    // itself and test something else.
    if (testing::Eventually([&] { return clock_->Pending() > 0; })) cancel();
  });
  auto asset =
      UploadDatasetFile(ctx, *client_, kDataset, "a.pdf", "application/pdf", body, 4, kKey);
  canceler.join();
  ASSERT_FALSE(asset);
  EXPECT_TRUE(asset.error().Is(base::kCanceled)) << asset.error().Message();
  // The busy answer came first, but the caller must see the cancellation as the reason.
  EXPECT_FALSE(asset.error().Is(kErrUploadBusy));
  EXPECT_EQ(cloud_.CountOn(kUploadPath), 1u);
}

TEST_F(TransferTest, AnUnreadableAnswerAfterTheUploadIsNotRetried) {
  Answers({{.status = 201, .body = "<html>created</html>"}});
  Bytes body("data");
  auto asset = Upload(*client_, body, 4);
  ASSERT_FALSE(asset);
  // Only the start is compared, as the rest of the text comes from the parsing error.
  EXPECT_TRUE(asset.error().Message().starts_with("read the uploaded file: "))
      << asset.error().Message();
  EXPECT_EQ(cloud_.CountOn(kUploadPath), 1u);  // the cloud has the file
}

TEST_F(TransferTest, ASignedOutUploadFailsOnceWithoutWaiting) {
  Answers({Created("a", "b")});
  // Built with a new, empty store in place of the fixture's fixed token, so the client has no
  // token to send and the upload fails before any request.
  auto signed_out = New(Options{.api = cloud_.url(),
                                .issuer = cloud_.issuer(),
                                .client_id = "ostrel-desktop",
                                .store = std::make_shared<testing::MemoryStore>()});
  ASSERT_TRUE(signed_out);
  Bytes body("data");
  auto start = clock_->Now();
  auto asset = Upload(*signed_out, body, 4);
  ASSERT_FALSE(asset);
  EXPECT_TRUE(asset.error().Is(kErrSignedOut));
  EXPECT_EQ(clock_->Now(), start);
  EXPECT_EQ(cloud_.CountOn(kUploadPath), 0u);
}

TEST_F(TransferTest, AFailedConnectionWaitsTwoSecondsFourTimes) {
  // A port that nobody listens on.
  http::testing::RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  std::string api = "http://127.0.0.1:" + std::to_string(refusing.port());
  auto client = New(Options{.api = api, .credentials = std::make_shared<testing::FixedToken>()});
  ASSERT_TRUE(client);
  Bytes body("data");
  // The fake cloud sees none of these requests, so Waits would be empty. The time passed on the
  // clock stands in for it.
  auto start = clock_->Now();
  auto asset = Upload(*client, body, 4);
  ASSERT_FALSE(asset);
  EXPECT_TRUE(asset.error().Is(http::kTransportFailed)) << asset.error().Message();
  // Four attempts have three waits between them, and 3 times 2 seconds is 6.
  EXPECT_EQ(clock_->Now() - start, std::chrono::seconds(6));  // three waits of 2 s
}

TEST_F(TransferTest, AnApiEndingInSlashesUploadsToOnePath) {
  Answers({Created("a3", "x")});
  auto client = New(
      Options{.api = cloud_.url() + "//", .credentials = std::make_shared<testing::FixedToken>()});
  ASSERT_TRUE(client);
  Bytes body("d");
  ASSERT_TRUE(Upload(*client, body, 1));
  auto got = cloud_.ReceivedOn(kUploadPath);
  ASSERT_EQ(got.size(), 1u);
  // The target is compared as it was sent, so a doubled slash left over from the API address would
  // show here.
  EXPECT_EQ(got[0].target, kUploadPath);
}

TEST_F(TransferTest, FetchOnlyFromTheApiOriginAndWithinTheLimit) {
  cloud_.Handle("/files/a.png", [](const base::Context&, const fakecloud::Received&) {
    return fakecloud::Answer{
        .status = 200, .body = std::string(1000, 'x'), .content_type = "image/png"};
  });
  cloud_.Handle("/files/moved", [this](const base::Context&, const fakecloud::Received&) {
    fakecloud::Answer a{.status = 302};
    a.headers.Set("Location", cloud_.url() + "/files/a.png");
    return a;
  });
  std::string base = cloud_.url();
  // The limit is inclusive: a body of 1000 bytes passes a limit of 1000, and the same body fails
  // below with 999.
  auto exact = Fetch(ctx_, *client_, base + "/files/a.png", 1000);
  ASSERT_TRUE(exact) << exact.error().Message();
  EXPECT_EQ(exact->size(), 1000u);
  auto got = cloud_.ReceivedOn("/files/a.png");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].headers.Has("Authorization"));  // no token for the gateway
  EXPECT_FALSE(got[0].headers.Has("Ostrel-Desktop-Version"));

  auto over = Fetch(ctx_, *client_, base + "/files/a.png", 999);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(kErrFileTooLarge));

  auto moved = Fetch(ctx_, *client_, base + "/files/moved", 1000);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().Message(), "the file gateway answered with HTTP status 302");
  // The two requests are those of the exact and the over-limit fetch.
  EXPECT_EQ(cloud_.CountOn("/files/a.png"), 2u);  // the redirect was not followed

  // The scheme in capitals still names the same origin. The last colon of the base address stands
  // before the port.
  std::string upper = "HTTP://127.0.0.1" + base.substr(base.rfind(':'));
  auto cased = Fetch(ctx_, *client_, upper + "/files/a.png", 1000);
  EXPECT_TRUE(cased) << cased.error().Message();

  // Taken after the fetches that are allowed, so that the comparison at the end covers the refused
  // ones alone.
  size_t before = cloud_.received().size();
  // Each address departs from the API's origin in one way: another host, another port, another
  // scheme, a user name before the host, no URL at all, and a path without a host.
  for (std::string foreign :
       {std::string("http://127.0.0.2") + base.substr(base.rfind(':')) + "/files/a.png",
        std::string("http://127.0.0.1:1/files/a.png"), "https" + base.substr(4) + "/files/a.png",
        "http://user:pw@" + base.substr(7) + "/files/a.png", std::string("not a url"),
        std::string("/files/a.png")}) {
    SCOPED_TRACE(foreign);
    auto refused = Fetch(ctx_, *client_, foreign, 1000);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(kErrForeignURL));
    EXPECT_EQ(refused.error().Message(), "the address is not Ostrel Cloud's");
  }
  // The address is judged before anything is sent: even the one with a user name, which leads to
  // this cloud's host and port, caused no request.
  EXPECT_EQ(cloud_.received().size(), before);
}

}  // namespace
}  // namespace ostrel::cloud
