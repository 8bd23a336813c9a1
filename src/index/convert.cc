// Reading through the converter: whole files, the pages of an earlier reading still without
// text, and the attachments of e-mail messages.
#include <map>

#include "base/log.h"
#include "index/failures.h"
#include "index/index.h"
#include "index/path_error.h"
#include "ingest/keys.h"
#include "ingest/limits.h"
#include "ingest/markers.h"
#include "ingest/read.h"

namespace ostrel::index {

namespace {

// Puts the page progress back to 0 of 0 however convert returns.
struct PageProgressReset {
  ScanProgress* progress;
  ~PageProgressReset() {
    if (progress) progress->SetPages(0, 0);
  }
};

}  // namespace

// Fills in the pages whose text is still empty, or every page when the caller passes none. A
// non-null given is taken as the file's bytes, and the disk is not read.
std::optional<base::Error> Index::Convert(const base::Context& ctx, const std::string& path,
                                          Extracted& pages, const std::string* given) {
  if (!converter_) return base::Error(kErrUnsupported);
  base::Result<std::string> read =
      given ? base::Result<std::string>(std::string()) : ReadWholeFile(path);
  if (!read) return read.error();
  const std::string* data = given ? given : &*read;
  // The numbers of the pages still without text: for {"a", "", "b", ""} they are 1 and 3. With no
  // pages held yet the list stays empty, which asks the converter for the whole document.
  std::vector<int> wanted;
  for (size_t i = 0; i < pages.pages.size(); ++i) {
    if (pages.pages[i].empty()) wanted.push_back(static_cast<int>(i));
  }
  const bool whole = pages.pages.empty();
  auto [type, known] = ingest::TypeOf(path);
  auto content = ingest::Content(type, *data);
  if (!content) return content.error();
  int total = static_cast<int>(wanted.size());
  if (wanted.empty() && type.kind == ingest::Kind::kPDF) total = PdfPageCount(*content);
  ScanProgress* progress = ProgressOf(ctx);
  if (progress) progress->SetPages(0, total);
  PageProgressReset reset{progress};

  // Keyed by page number, so a page delivered twice keeps its last text and counts once in the
  // progress.
  std::map<int, ingest::DocumentPage> delivered;
  Converted c = converter_->Convert(ctx, type.media_type, *content, wanted,
                                    [&](int number, const ingest::DocumentPage& page) {
                                      delivered[number] = page;
                                      if (progress && total > 0) {
                                        int n = static_cast<int>(delivered.size());
                                        // More pages can arrive than were counted before: a sixth
                                        // page of five shows as 6 of 6.
                                        progress->SetPages(n, std::max(total, n));
                                      }
                                    });
  // Nothing was converted, so the pages held stay as they were. A first reading ends as
  // unanswered, while a later one goes on waiting for its missing pages.
  if (c.count <= 0) {
    NoteSend(path, 0, false, c.error);
    if (whole) return Unanswered(c.error);
    base::LogWarn("pages wait for Ostrel Cloud to read them",
                  {{"path", path}, {"error", c.error ? c.error->Message() : ""}});
    return Waiting(c.error);
  }
  // A first reading makes one empty slot per page and wants them all, so the loop below serves
  // both cases.
  if (whole) {
    pages.pages.assign(static_cast<size_t>(c.count), "");
    for (int i = 0; i < c.count; ++i) wanted.push_back(i);
  } else if (static_cast<size_t>(c.count) != pages.pages.size()) {
    // With another page count the numbers would no longer match the pages held, so none of the
    // delivered text is placed.
    MarkSent(path, false);
    return base::Error("Ostrel Cloud read " + std::to_string(c.count) + " pages, not " +
                       std::to_string(pages.pages.size()));
  }
  if (c.error) {
    base::LogWarn("pages wait for Ostrel Cloud to read them",
                  {{"path", path}, {"error", c.error->Message()}});
  }
  // Counted anew from the wanted pages: if 1 and 3 were wanted and only 3 came, the count is 1.
  pages.pages_without_text = 0;
  for (int n : wanted) {
    auto it = delivered.find(n);
    if (it == delivered.end()) {
      pages.pages_without_text++;
      pages.pages[static_cast<size_t>(n)].clear();
      continue;
    }
    pages.pages[static_cast<size_t>(n)] = TrimSpace(it->second.markdown);
    pages.SetRender(n, it->second.render_hash);
  }
  NoteSend(path, pages.pages_without_text, !delivered.empty(), c.error);
  return Waiting(c.error);
}

// Unlike Convert, gives no pages when the reading breaks off midway; read_pages still tells that
// some were delivered.
Index::AttachmentReading Index::ReadAttachment(const base::Context& parent,
                                               const ingest::Attachment& attachment) {
  AttachmentReading out;
  const std::string hash = ingest::Hash(attachment.data);
  // Converted once for the organization: taken from the store, not converted and charged again.
  if (auto doc = StoredDocument(parent, hash)) {
    out.pages = std::move(doc->pages);
    return out;
  }
  base::Context ctx = ingest::WithIndexing(parent, ingest::FileID(store_organization_, hash));
  std::map<int, ingest::DocumentPage> delivered;
  Converted c = converter_->Convert(
      ctx, attachment.type.media_type, attachment.data, {},
      [&](int number, const ingest::DocumentPage& page) { delivered[number] = page; });
  if (c.error) {
    out.read_pages = !delivered.empty();
    out.error = Unanswered(c.error);
    return out;
  }
  out.pages.assign(static_cast<size_t>(std::max(c.count, 0)), ingest::DocumentPage{});
  int placed = 0;
  for (auto& [n, page] : delivered) {
    // With a count of 3 and pages 0, 2 and 3 delivered, page 3 is dropped, two are placed and one
    // is missing.
    if (n < 0 || n >= c.count) continue;
    out.pages[static_cast<size_t>(n)] = page;
    placed++;
  }
  out.read_pages = !delivered.empty();
  out.missing = c.count - placed;
  return out;
}

// Appends the attachments' pages after those already in the message. The flag is returned along
// with an error too.
std::pair<bool, std::optional<base::Error>> Index::ReadAttachments(
    const base::Context& ctx, Extracted& pages,
    const std::vector<ingest::Attachment>& attachments) {
  if (!converter_) return {false, std::nullopt};
  bool read_pages = false;
  for (const ingest::Attachment& a : attachments) {
    AttachmentReading r = ReadAttachment(ctx, a);
    read_pages = read_pages || r.read_pages;
    const std::string heading = "## Attachment: " + a.name + "\n\n";
    if (r.error) {
      // An attachment the cloud cannot read becomes a page saying so, and the rest go on. Another
      // error stops here, with the earlier attachments' pages already appended.
      if (r.error->Message().starts_with(kCloudCannotRead)) {
        pages.pages.push_back(heading + std::string(kCloudCannotRead) + ".");
        continue;
      }
      return {read_pages, r.error};
    }
    pages.pages_without_text += r.missing;
    for (size_t i = 0; i < r.pages.size(); ++i) {
      std::string text = TrimSpace(r.pages[i].markdown);
      if (i == 0) text = heading + text;
      // The size before the push is the index the page is about to get: after two message pages,
      // the first attachment page is 2.
      pages.SetRender(static_cast<int>(pages.pages.size()), r.pages[i].render_hash);
      pages.pages.push_back(std::move(text));
    }
  }
  if (pages.pages.size() > ingest::kMaxPages) return {read_pages, base::Error(ingest::kErrTooLong)};
  return {read_pages, std::nullopt};
}

}  // namespace ostrel::index
