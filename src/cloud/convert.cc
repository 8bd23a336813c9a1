/*
 * Sends a file to the cloud for conversion and hands each page to a callback as it streams in.
 * Organization and sign-in are settled before the request is built, and a flag shared with an
 * interceptor records whether the call got as far as the transport. Every failure before that
 * point is wrapped as not sent, so callers can tell it from one where the cloud may have worked on
 * the file. The HTML variant runs the same path and collects the page texts.
 */
#include "cloud/convert.h"

#include <atomic>
#include <map>
#include <utility>

#include "cloud/errors.h"
#include "ingest/markers.h"
#include "ostrel/v2/ingest_service.connect.h"

namespace ostrel::cloud {
namespace {

// Keeps the original error as the cause and its message in the text, so the reason is still
// readable.
base::Error NotSent(base::Error error) {
  std::string text = std::string(kErrNotSent.name()) + ": " + error.Message();
  return base::Error::Caused(kErrNotSent, std::move(text), std::move(error));
}

// Marks the moment a call leaves the version check and the headers for the transport: from
// then on the cloud may have done work on the file.
class MarkSent : public rpc::ClientInterceptor {
 public:
  explicit MarkSent(std::shared_ptr<std::atomic<bool>> sent) : sent_(std::move(sent)) {}

  base::Result<std::unique_ptr<rpc::StreamReaderBase>> ServerStream(
      const base::Context& ctx, rpc::ClientCall& call, const rpc::Message& request,
      const rpc::ClientStreamFunc& next) override {
    (void)call;
    // Set before the call goes on, not after: a transport that fails halfway must already count as
    // sent.
    sent_->store(true);
    return next(ctx, request);
  }

 private:
  std::shared_ptr<std::atomic<bool>> sent_;
};

}  // namespace

std::string PageSourceName(int source) {
  switch (source) {
    case v2::PAGE_SOURCE_TEXT:
      return "text";
    case v2::PAGE_SOURCE_OCR:
      return "ocr";
    case v2::PAGE_SOURCE_TRANSCRIPT:
      return "transcript";
    default:
      return "";
  }
}

Conversion FileConverter::Convert(const base::Context& ctx, std::string_view media_type,
                                  std::string_view data, const std::vector<int>& pages,
                                  const PageFunc& on_page) const {
  auto organization = organization_(ctx);
  if (!organization) return {0, base::Fail(NotSent(std::move(organization.error())))};
  // A sign-in problem is found before anything goes out.
  if (auto ready = client_.Authorize(ctx); !ready) {
    return {0, base::Fail(NotSent(std::move(ready.error())))};
  }

  v2::ConvertFileRequest req;
  req.set_organization_id(*organization);
  req.set_media_type(std::string(media_type));
  req.set_data(std::string(data));
  req.set_purpose(ingest::ReadsAttachment(ctx) ? v2::READ_PURPOSE_ATTACHMENT
                                               : v2::READ_PURPOSE_SOURCE);
  req.mutable_page_indices()->Add(pages.begin(), pages.end());

  // Shared ownership keeps the flag valid for the interceptor, however long the client holds on to
  // it.
  auto sent = std::make_shared<std::atomic<bool>>(false);
  auto failed = [&](base::Error error, int count) -> Conversion {
    // The sign-in mapping goes first because it needs the error as the call returned it; the
    // not-sent wrapper is put around the result.
    error = SignedOutIfUnauthenticated(std::move(error));
    if (!sent->load()) error = NotSent(std::move(error));
    return {count, base::Fail(std::move(error))};
  };

  auto stream = v2::IngestServiceClient(client_.Connect(std::make_shared<MarkSent>(sent)))
                    .ConvertFile(ctx, req);
  if (!stream) return failed(std::move(stream.error()), 0);

  int page_count = 0;
  while (stream->Next()) {
    const v2::ConvertFileResponse& event = stream->message();
    switch (event.event_case()) {
      case v2::ConvertFileResponse::kPageCount:
        page_count = event.page_count();
        break;
      case v2::ConvertFileResponse::kPage:
        if (on_page) {
          const v2::ConvertedPage& p = event.page();
          on_page(p.index(), ingest::DocumentPage{.markdown = p.markdown(),
                                                  .source = PageSourceName(p.source()),
                                                  .render_hash = p.render_hash()});
        }
        break;
      case v2::ConvertFileResponse::EVENT_NOT_SET:
        break;
    }
  }
  // The stream's end alone does not mean success. Pages may already have gone to the callback when
  // this fails, and the count is whatever had arrived by then.
  if (!stream->status()) return failed(stream->status().error(), page_count);
  return {page_count, {}};
}

base::Result<std::vector<std::string>> FileConverter::ConvertHTML(const base::Context& ctx,
                                                                  std::string_view html) const {
  // Ordered by index, so pages may arrive in any order; a repeated index keeps the later text.
  std::map<int, std::string> texts;
  Conversion done =
      Convert(ingest::WithAttachment(ctx), "text/html", html, {},
              [&](int index, const ingest::DocumentPage& page) { texts[index] = page.markdown; });
  if (!done.status) return base::Fail(std::move(done.status.error()));
  std::vector<std::string> out;
  for (auto& [index, text] : texts) {
    // Checked only after the stream has ended, when the count is final. With a count of 3, indexes
    // 0 to 2 pass and 3 is dropped. Empty pages are left out too, so a position in the result is
    // not a page index.
    if (index < 0 || index >= done.page_count) continue;
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

}  // namespace ostrel::cloud
