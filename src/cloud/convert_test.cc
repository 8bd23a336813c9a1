/*
 * Runs the file converter and the object store against a scripted cloud, and checks both sides of
 * every exchange: the request the cloud recorded, and the pages, counts and errors the caller got
 * back. A test scripts the answer on v2_.ingest, makes the call, then reads requests() or the
 * result, so the script has to be set before the call it answers. The failure tests draw the line
 * between errors from before the request was written, which carry kErrNotSent, and errors from
 * after it. The second fixture covers the object calls in the same way.
 */
#include "cloud/convert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cloud/cloud_fixture_test.h"
#include "cloud/errors.h"
#include "cloud/objects.h"
#include "cloud/v2_fixture_test.h"
#include "http/refusing_port_test.h"
#include "http/server.h"
#include "ingest/markers.h"

namespace ostrel::cloud {
namespace {

using testing::Cloud;
using ::testing::ElementsAre;
using testing::kOrg;
using ::testing::Pair;

constexpr char kConvert[] = "/ostrel.v2.IngestService/ConvertFile";
const std::string kHash(64, 'a');

// An event with a page count and no page; a stream may hold several of them, anywhere among the
// pages.
v2::ConvertFileResponse Count(int n) {
  v2::ConvertFileResponse r;
  r.set_page_count(n);
  return r;
}

// The source is a plain int so that a test can send numbers the enum does not declare, such as 4
// or -1. The default 1 reads back as "text".
v2::ConvertFileResponse PageEvent(int index, std::string markdown, int source = 1,
                                  std::string hash = "") {
  v2::ConvertFileResponse r;
  r.mutable_page()->set_index(index);
  r.mutable_page()->set_markdown(std::move(markdown));
  r.mutable_page()->set_source(static_cast<v2::PageSource>(source));
  r.mutable_page()->set_render_hash(std::move(hash));
  return r;
}

class ConvertTest : public testing::V2Test {
 protected:
  Converter Make() { return Converter(*client_, Org()); }

  // Converts a PDF, keeping each page as it came.
  Conversion Convert(std::vector<std::pair<int, ingest::DocumentPage>>& got,
                     std::vector<int> pages = {}) {
    // The callback runs on this thread before Convert returns, so filling `got` by reference needs
    // no lock. Pages are appended in arrival order, and a repeated index would show up twice.
    return Make().Convert(
        ctx_, "application/pdf", "%PDF-1.7", pages,
        [&](int index, const ingest::DocumentPage& page) { got.emplace_back(index, page); });
  }
};

// Pages come in the cloud's order (1, 0, 3), neither sorted nor in the order asked for (3, 1, 0).
// The event with neither count nor page is passed over: it reaches no callback and is no error.
TEST_F(ConvertTest, PagesReachTheCallbackAsTheyArrive) {
  // Count(2) is out of date by the time page 3 comes; Count(4) replaces it midway, so a caller
  // must not size anything for good from the first count.
  v2_.ingest.convert_file.Events({Count(2), PageEvent(1, "# Two", 2, kHash), PageEvent(0, "One"),
                                  v2::ConvertFileResponse(), Count(4), PageEvent(3, "Heard", 3)});
  std::vector<std::pair<int, ingest::DocumentPage>> got;
  Conversion done = Convert(got, {3, 1, 0});
  ASSERT_TRUE(done.status) << done.status.error().Message();
  EXPECT_EQ(done.page_count, 4);  // the later count replaces the earlier
  EXPECT_THAT(got, ElementsAre(Pair(1, ingest::DocumentPage{"# Two", "ocr", kHash}),
                               Pair(0, ingest::DocumentPage{"One", "text", ""}),
                               Pair(3, ingest::DocumentPage{"Heard", "transcript", ""})));
  auto requests = v2_.ingest.convert_file.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].organization_id(), kOrg);
  EXPECT_EQ(requests[0].media_type(), "application/pdf");
  EXPECT_EQ(requests[0].data(), "%PDF-1.7");
  // The page numbers go out in the caller's order, unsorted.
  EXPECT_THAT(requests[0].page_indices(), ElementsAre(3, 1, 0));
  EXPECT_EQ(requests[0].purpose(), v2::READ_PURPOSE_SOURCE);
  // Read before the second conversion below, which asks for the organization again.
  EXPECT_EQ(organization_asked_, 1);

  // A file attached to a conversation.
  Conversion attached = Make().Convert(ingest::WithAttachment(ctx_), "image/png", "png", {}, {});
  ASSERT_TRUE(attached.status) << attached.status.error().Message();
  // The recorder still holds the first request, so the attachment's is the last one. Only the mark
  // on the context differs in kind here: it alone turns the purpose from source to attachment.
  EXPECT_EQ(v2_.ingest.convert_file.requests().back().purpose(), v2::READ_PURPOSE_ATTACHMENT);
}

// Numbers 1 to 3 have names; 0, an undeclared 4 and a negative number all give an empty source.
// The page itself is still delivered in each case, because an unknown source is no reason to lose
// its text.
TEST_F(ConvertTest, PageSourcesByTheTable) {
  struct Case {
    int source;
    std::string name;
  } cases[] = {{0, ""}, {1, "text"}, {2, "ocr"}, {3, "transcript"}, {4, ""}, {-1, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    v2_.ingest.convert_file.Events({PageEvent(0, "x", c.source)});
    // A fresh list for each case, so that the size check below sees this case's page alone.
    std::vector<std::pair<int, ingest::DocumentPage>> got;
    Conversion done = Convert(got);
    ASSERT_TRUE(done.status) << done.status.error().Message();
    EXPECT_EQ(done.page_count, 0);  // no count came
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].second.source, c.name);
  }
}

// The count arrives last, so pages can be dropped for their index only once the stream has ended.
// With a count of 3, index 0 gives "Zero", index 1 is empty and left out, index 2 holds "old"
// until "Two" replaces it, and index 5 is past the count.
TEST_F(ConvertTest, HtmlKeepsTheTextOfEachIndexBelowTheCount) {
  v2_.ingest.convert_file.Events({PageEvent(2, "old"), PageEvent(0, "Zero"), PageEvent(1, ""),
                                  PageEvent(5, "past the count"), PageEvent(2, "Two"), Count(3)});
  auto texts = Make().ConvertHTML(ctx_, "<p>Zero</p>");
  ASSERT_TRUE(texts) << texts.error().Message();
  // Positions in the result are not page indexes: "Two" is page 2 but stands at position 1, since
  // page 1 had no text.
  EXPECT_THAT(*texts, ElementsAre("Zero", "Two"));
  auto requests = v2_.ingest.convert_file.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].media_type(), "text/html");
  EXPECT_EQ(requests[0].purpose(), v2::READ_PURPOSE_ATTACHMENT);
  // No page numbers in the request means every page.
  EXPECT_EQ(requests[0].page_indices_size(), 0);

  // Page 0 arrives before the failure, yet the caller gets the error alone. Convert differs here:
  // the pages it has handed over stay with the caller.
  v2_.ingest.convert_file.Events({PageEvent(0, "Zero")},
                                 base::Fail(Cloud(base::Code::kInternal, "broke")));
  auto failed = Make().ConvertHTML(ctx_, "<p/>");
  ASSERT_FALSE(failed);
  // The error's text puts the name of the code before the cloud's message.
  EXPECT_EQ(failed.error().Message(), "internal: broke");
}

// Two causes stop a conversion before it is sent: no organization to pay for it, and no token.
// Both must carry kErrNotSent, which tells the caller that the cloud did no work.
TEST_F(ConvertTest, AFailureBeforeSendingIsNotSent) {
  // No organization.
  std::vector<std::pair<int, ingest::DocumentPage>> got;
  Conversion refused = Converter(*client_, Refuse()).Convert(ctx_, "image/png", "png", {}, {});
  ASSERT_FALSE(refused.status);
  EXPECT_TRUE(refused.status.error().Is(kErrNotSent));
  // The text of kErrNotSent comes first, then the organization's own error.
  EXPECT_EQ(refused.status.error().Message(), "the file was not sent: no organization chosen");

  // No sign-in: the token cannot be had.
  auto signed_out = New(Options{.api = cloud_.url(),
                                .issuer = cloud_.issuer(),
                                .client_id = "ostrel-desktop",
                                .store = std::make_shared<testing::MemoryStore>()});
  // Making a client succeeds without a sign-in; the missing token shows only when a call needs it.
  ASSERT_TRUE(signed_out);
  Conversion no_token = Converter(*signed_out, Org()).Convert(ctx_, "image/png", "png", {}, {});
  ASSERT_FALSE(no_token.status);
  // One error answers to both kinds: kErrNotSent wraps the signed-out error, so a caller can test
  // for either.
  EXPECT_TRUE(no_token.status.error().Is(kErrNotSent));
  EXPECT_TRUE(no_token.status.error().Is(kErrSignedOut));
  EXPECT_EQ(no_token.status.error().Message(),
            "the file was not sent: not signed in with an Ostrel AI account");
  // Covers both attempts above: neither left a request at the fake cloud.
  EXPECT_TRUE(cloud_.received().empty());
}

// Both peers give kUnavailable, so the code alone cannot tell whether work may have been done.
// Only the refused connection is kErrNotSent; once a peer has read the request's head, the file
// counts as sent even though no answer came.
TEST_F(ConvertTest, AConnectionThatTookNothingIsNotSentOneThatReadTheHeadIs) {
  // A loopback peer that reads the request's head and hangs up without answering.
  auto listener = http::Listener::Tcp("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  std::mutex mu;
  std::string heard;  // guarded by mu
  std::atomic<bool> stop = false;
  // The thread uses the listener, `heard`, `mu` and `stop` by reference, so it has to be joined
  // before they go out of scope.
  std::thread peer([&] {
    while (!stop.load()) {
      pollfd p{.fd = listener->fd(), .events = POLLIN};
      // The wait ends after 20 ms so that the loop looks at `stop` again; a wait without a limit
      // would keep join() from returning once no more connections come.
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listener->fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string head;
      char buf[4096];
      // The blank line that ends the head may come split over several reads, so the search runs
      // over everything gathered so far. A closed connection or a failed read ends the loop too.
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      ::close(fd);
      std::lock_guard lock(mu);
      heard += head;
    }
  });
  // The listener was opened on port 0, which lets the system choose a free one, so the address
  // needs the port it really got.
  std::string hangs_up = "http://127.0.0.1:" + std::to_string(listener->port());
  // A port that nobody listens on.
  http::testing::RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  std::string refuses = "http://127.0.0.1:" + std::to_string(refusing.port());

  struct Case {
    std::string api;
    bool not_sent;
  } cases[] = {{refuses, true}, {hangs_up, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.api);
    auto client =
        New(Options{.api = c.api, .credentials = std::make_shared<testing::FixedToken>()});
    ASSERT_TRUE(client);
    Conversion done = Converter(*client, Org()).Convert(ctx_, "image/png", "png", {}, {});
    ASSERT_FALSE(done.status);
    const base::Error& e = done.status.error();
    EXPECT_EQ(e.Is(kErrNotSent), c.not_sent) << e.Message();
    EXPECT_EQ(e.code(), base::Code::kUnavailable) << e.Message();
  }
  // The flag has to be set before the join, since it is the loop's only way out.
  stop = true;
  peer.join();
  // Read without the lock, as the joined thread can no longer write. Only the beginning is
  // compared, because a read may have taken part of the body along with the head.
  EXPECT_THAT(heard, ::testing::StartsWith("POST /ostrel.v2.IngestService/ConvertFile "));
}

// Once the request has gone out, a failure is never kErrNotSent, even when the error is the first
// thing that comes back.
TEST_F(ConvertTest, AFailureAfterSendingIsTheCloudsOwn) {
  struct Case {
    const char* name;
    std::vector<v2::ConvertFileResponse> events;
    base::Error cloud;
    // What has to survive the failure. In "mid-way", Count(3) and one page come before the error,
    // so the caller keeps a page count of 3 and one page.
    int page_count;
    size_t pages;
    bool signed_out;
  } cases[] = {
      {"at the opening", {}, Cloud(base::Code::kInvalidArgument, "data: empty"), 0, 0, false},
      {"mid-way",
       {Count(3), PageEvent(0, "a")},
       Cloud(base::Code::kUnavailable, "gone"),
       3,
       1,
       false},
      {"signed out mid-way",
       {Count(2), PageEvent(0, "a")},
       Cloud(base::Code::kUnauthenticated, "expired"),
       2,
       1,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v2_.ingest.convert_file.Events(c.events, base::Fail(c.cloud));
    std::vector<std::pair<int, ingest::DocumentPage>> got;
    Conversion done = Convert(got);
    ASSERT_FALSE(done.status);
    const base::Error& e = done.status.error();
    EXPECT_FALSE(e.Is(kErrNotSent)) << e.Message();
    EXPECT_EQ(e.Is(kErrSignedOut), c.signed_out);
    // Holds for the signed-out case too: kErrSignedOut keeps the cloud's error as its cause, and
    // the code is found through it.
    EXPECT_EQ(e.code(), c.cloud.code());
    EXPECT_EQ(done.page_count, c.page_count);
    EXPECT_EQ(got.size(), c.pages);  // pages handed over stay handed
  }
}

// The first refusal is the cloud's answer to a request it received, so it is not kErrNotSent. The
// client remembers it and refuses the second conversion itself, before sending.
TEST_F(ConvertTest, ARememberedVersionRefusalIsNotSent) {
  v2_.ingest.convert_file.Set([](const base::Context&, const v2::ConvertFileRequest&,
                                 rpc::ServerStream<v2::ConvertFileResponse>&) -> base::Status {
    return base::Fail(Cloud(base::Code::kFailedPrecondition, "unsupported_version: update now"));
  });
  std::vector<std::pair<int, ingest::DocumentPage>> got;
  Conversion first = Convert(got);
  ASSERT_FALSE(first.status);
  EXPECT_FALSE(first.status.error().Is(kErrNotSent));
  Conversion second = Convert(got);
  ASSERT_FALSE(second.status);
  EXPECT_TRUE(second.status.error().Is(kErrNotSent));
  // One request for two conversions shows that the second never left the client.
  EXPECT_EQ(cloud_.CountOn(kConvert), 1u);
}

// The callback cancels the conversion while its stream is still open; the page already handed over
// stays, and the conversion ends with the cancellation.
TEST_F(ConvertTest, ACanceledConversionEndsWithTheCancellation) {
  // Shared with the handler, which may outlive this test's body.
  auto gate = std::make_shared<testing::Gate>();
  v2_.ingest.convert_file.Set([gate](const base::Context& ctx, const v2::ConvertFileRequest&,
                                     rpc::ServerStream<v2::ConvertFileResponse>& stream) {
    if (auto s = stream.Send(PageEvent(0, "first")); !s) return s;
    gate->Pass(ctx);
    return base::Status();
  });
  auto [canceled, cancel] = base::WithCancel(ctx_);
  std::vector<int> seen;
  Conversion done = Make().Convert(canceled, "application/pdf", "x", {},
                                   [&, cancel](int index, const ingest::DocumentPage&) {
                                     seen.push_back(index);
                                     cancel();
                                   });
  // Opened only after Convert has returned, so that the conversion ends through the cancellation
  // and not through a clean end of the stream.
  gate->Open();
  ASSERT_FALSE(done.status);
  EXPECT_EQ(done.status.error().code(), base::Code::kCanceled) << done.status.error().Message();
  // The cancellation arose on this side; it is no answer of the cloud.
  EXPECT_FALSE(done.status.error().remote());
  EXPECT_THAT(seen, ElementsAre(0));
}

// The object calls take the organization's id itself, where the converter takes a function to ask
// for it.
class ObjectsTest : public testing::V2Test {
 protected:
  Objects Store() { return Objects(*client_, kOrg); }
};

// NotFound is an ordinary answer for Get: the call succeeds with `found` false and empty data.
// Every caller therefore has to look at `found`, as empty data alone says nothing.
TEST_F(ObjectsTest, GetReadsAMissingObjectAsNotFound) {
  v2::GetObjectResponse held;
  held.set_data("sealed");
  v2_.ingest.get_object.Answer(held);
  auto got = Store().Get(ctx_, kHash);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->found);
  EXPECT_EQ(got->data, "sealed");
  EXPECT_EQ(v2_.ingest.get_object.requests()[0].organization_id(), kOrg);
  EXPECT_EQ(v2_.ingest.get_object.requests()[0].id(), kHash);

  v2_.ingest.get_object.Fail(Cloud(base::Code::kNotFound, "no such object"));
  auto missing = Store().Get(ctx_, kHash);
  ASSERT_TRUE(missing) << missing.error().Message();
  EXPECT_FALSE(missing->found);
  EXPECT_EQ(missing->data, "");

  // Another refusal stays an error; read as "not found", it would make an object that exists look
  // absent.
  v2_.ingest.get_object.Fail(Cloud(base::Code::kPermissionDenied, "not yours"));
  auto denied = Store().Get(ctx_, kHash);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().code(), base::Code::kPermissionDenied);
}

TEST_F(ObjectsTest, PutSendsThePartAndReadsAnExistingOneAsExists) {
  // The part, the object and the file get ids of different letters, so that a mix-up of the three
  // request fields would show.
  const std::string object(64, 'b'), file(64, 'c');
  ASSERT_TRUE(Store().Put(ctx_, object, {kHash, "bytes"}, {file, 12}));
  auto sent = v2_.ingest.put_object.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].organization_id(), kOrg);
  EXPECT_EQ(sent[0].id(), kHash);
  EXPECT_EQ(sent[0].object_id(), object);
  EXPECT_EQ(sent[0].data(), "bytes");
  EXPECT_EQ(sent[0].file_id(), file);
  EXPECT_EQ(sent[0].page_count(), 12);

  // AlreadyExists becomes ingest::kErrExists with that kind's fixed text; the cloud's word
  // "stored" does not appear in it.
  v2_.ingest.put_object.Fail(Cloud(base::Code::kAlreadyExists, "stored"));
  auto exists = Store().Put(ctx_, object, {kHash, "bytes"}, {});
  ASSERT_FALSE(exists);
  EXPECT_TRUE(exists.error().Is(ingest::kErrExists));
  EXPECT_EQ(exists.error().Message(), "ingest object exists");

  // A full store must not pass for an existing object, or the caller would take the part as saved.
  v2_.ingest.put_object.Fail(Cloud(base::Code::kResourceExhausted, "storage full"));
  auto full = Store().Put(ctx_, object, {kHash, "bytes"}, {});
  ASSERT_FALSE(full);
  EXPECT_FALSE(full.error().Is(ingest::kErrExists));
  EXPECT_EQ(full.error().Message(), "resource_exhausted: storage full");
}

TEST_F(ObjectsTest, TouchAndEstimatePassTheirAnswersAndErrors) {
  v2::TouchObjectsResponse touched;
  touched.add_missing_ids(std::string(64, '2'));
  v2_.ingest.touch_objects.Answer(touched);
  // Both ids are sent, and the answer names only those the cloud lacks: here the second.
  auto missing = Store().Touch(ctx_, {std::string(64, '1'), std::string(64, '2')});
  ASSERT_TRUE(missing) << missing.error().Message();
  EXPECT_THAT(*missing, ElementsAre(std::string(64, '2')));
  EXPECT_THAT(v2_.ingest.touch_objects.requests()[0].ids(),
              ElementsAre(std::string(64, '1'), std::string(64, '2')));

  v2::EstimateObjectsResponse estimated;
  estimated.mutable_estimate()->set_files(2);
  estimated.mutable_estimate()->set_credit_units(300);
  v2_.ingest.estimate_objects.Answer(estimated);
  v2::ObjectWork work;
  work.set_id(kHash);
  work.set_pages(10);
  work.set_ocr_pages(4);
  work.set_audio_minutes(1);
  // The same work is given twice and has to arrive as two entries, not merged into one.
  auto estimate = Store().Estimate(ctx_, {work, work});
  ASSERT_TRUE(estimate) << estimate.error().Message();
  // Two layers to check: the call may fail, and a call that succeeds may still hold no estimate.
  ASSERT_TRUE(estimate->has_value());
  EXPECT_EQ((*estimate)->files(), 2);
  EXPECT_EQ((*estimate)->credit_units(), 300);
  auto asked = v2_.ingest.estimate_objects.requests()[0];
  ASSERT_EQ(asked.objects_size(), 2);
  EXPECT_EQ(asked.objects(1).ocr_pages(), 4);
  EXPECT_EQ(asked.organization_id(), kOrg);

  v2_.ingest.touch_objects.Fail(Cloud(base::Code::kNotFound, "no store"));
  auto failed = Store().Touch(ctx_, {kHash});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), base::Code::kNotFound);  // unchanged, unlike Get
}

}  // namespace
}  // namespace ostrel::cloud
