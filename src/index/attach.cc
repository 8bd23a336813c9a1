// Chat attachments: files sent with a question, read into the built-in source "attachments"
// and shared by their content, without vectors or cards.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "index/index.h"
#include "index/path_error.h"
#include "index/schema.h"
#include "index/walk.h"
#include "ingest/keys.h"

namespace ostrel::index {

namespace {

// Whole milliseconds since the epoch, with the rest of the nanoseconds cut off: 5 s and 1,999,999
// ns give 5001.
int64_t MillisOf(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

// The error text spells these limits out as words, so changing a constant alone stops the build
// here until the message is changed with it.
static_assert(kAttachmentMaxBytes == 32 << 20 && kAttachmentMaxPages == 100 &&
                  kAttachmentMaxMinutes == 60,
              "kErrAttachmentTooLong names the limits");

// The row kept for one content. With `found` false there is no such row, which is a normal answer
// and not a failed query.
struct StoredAttachment {
  bool found = false;
  std::string id;
  int64_t page_count = 0;
  int64_t pages_without_text = 0;
  std::string error;
};

}  // namespace

base::Result<Attachment> Index::Attach(const base::Context& ctx, const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::Fail(PathError("stat", path, errno));
  // stat follows symbolic links, so a link to a folder is refused here like the folder itself.
  // Whether a converter is present decides if formats such as PDF count as supported.
  if (!S_ISREG(st.st_mode) || !Supported(path, converter_ != nullptr)) {
    return base::Fail(kErrUnsupported);
  }
  if (st.st_size == 0) return base::Fail("the file is empty");
  // A file of exactly the limit passes. Checking the size here spares reading a file that is
  // already known to be too large.
  if (st.st_size > kAttachmentMaxBytes) return base::Fail(kErrAttachmentTooLong);
  // Read once, from what the path holds now: the hash, the count and the pages are of these
  // bytes, even when the file was replaced or grew since the stat.
  auto data = ReadWholeFile(path, static_cast<size_t>(kAttachmentMaxBytes), Links::kFollow);
  // The file may have grown or been replaced since the stat, so the read can meet the same
  // refusals again; they are turned into the same errors as above.
  if (!data) {
    if (data.error().Is(ingest::kErrTooLong)) return base::Fail(kErrAttachmentTooLong);
    if (data.error().Is(kErrNotRegular)) return base::Fail(kErrUnsupported);
    return base::Fail(data.error());
  }
  if (data->empty()) return base::Fail("the file is empty");
  const std::string hash = ingest::Hash(*data);
  // The row's path is made from the content and not from the file's name, so equal bytes under two
  // names lead to one row.
  const std::string stored_path = "attachment:" + hash;

  auto lookup = [&]() {
    return db_->WithConnection(ctx, [&](db::Conn& c) -> base::Result<StoredAttachment> {
      auto q = c.Query("SELECT id, page_count, pages_without_text, error FROM files WHERE path = ?",
                       stored_path);
      if (!q) return base::Fail(q.error());
      auto row = q->Step();
      if (!row) return base::Fail(row.error());
      StoredAttachment a;
      if (!*row) return a;
      a = StoredAttachment{true, q->Text(0), q->Int64(1), q->Int64(2), q->Text(3)};
      q->Reset();
      return a;
    });
  };
  auto stored = lookup();
  if (!stored) return base::Fail(stored.error());
  // Only a row without an error and with text on every page is reused. Otherwise the file is read
  // again under the id it already has.
  if (stored->found && stored->error.empty() && stored->pages_without_text == 0) {
    return Attachment{stored->id, stored->page_count};
  }
  // A count that fails does not refuse the file: IndexFile goes on and its own error is reported.
  // Counting comes first so that a file of 101 pages leaves no row behind.
  if (auto work = CountFile(path, &*data)) {
    if (work->pages > kAttachmentMaxPages || work->audio_minutes > kAttachmentMaxMinutes) {
      return base::Fail(kErrAttachmentTooLong);
    }
  }
  FoundFile found{path, static_cast<int64_t>(data->size()), MillisOf(st), ""};
  auto indexed = IndexFile(ctx, std::string(kAttachmentsSource), stored->found ? stored->id : "",
                           found, hash, stored_path, "", &*data);
  if (!indexed) return base::Fail(indexed.error());
  // IndexFile can succeed while the reading's failure is written in the row's error column, so the
  // row is looked up again for both the id and that error.
  auto after = lookup();
  if (!after) return base::Fail(after.error());
  if (!after->found) return base::Fail(kErrNotFound);
  if (after->error.find("attachment_limit") != std::string::npos) {
    return base::Fail(kErrAttachmentTooLong);
  }
  if (after->error.find("insufficient_credits") != std::string::npos) {
    return base::Fail(kErrNoUsage);
  }
  if (!after->error.empty()) return base::Fail(after->error);
  return Attachment{after->id, after->page_count};
}

// Deletes every attachment whose id is not in `keep`; an empty `keep` becomes the array [] and
// deletes them all. The ids travel as one JSON parameter, so their number does not change the
// statement.
base::Status Index::ForgetAttachments(const base::Context& ctx, std::span<const std::string> keep) {
  nlohmann::json ids = nlohmann::json::array();
  for (const std::string& id : keep) ids.push_back(id);
  auto n = db_->WithConnection(ctx, [&](db::Conn& c) {
    return c.Run(
        "DELETE FROM files WHERE source_id = ? AND id NOT IN (SELECT value FROM json_each(?))",
        kAttachmentsSource, ids.dump());
  });
  if (!n) return base::Fail(n.error());
  // With no row deleted, the vectors and the file's space are left as they are.
  if (*n == 0) return {};
  DropVectors();
  return FreeSpace(ctx);
}

}  // namespace ostrel::index
