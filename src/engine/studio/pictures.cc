/*
 * Downloads pictures through the cloud client and finds their media type from the bytes.
 * ReadPicture does one download and reports its error; ReadThumbnails runs it for many sources in
 * a task group and turns each error into a log line and an empty entry.
 */
#include "engine/studio/pictures.h"

#include "base/log.h"
#include "base/task_group.h"
#include "cloud/transfer.h"
#include "sniff/sniff.h"

namespace ostrel::engine::studio {

base::Result<Picture> ReadPicture(const base::Context& ctx, const cloud::Client& cloud,
                                  const std::string& address, size_t largest) {
  auto bytes = cloud::Fetch(ctx, cloud, address, largest);
  if (!bytes) return base::Fail(std::move(bytes.error()));
  Picture picture{.bytes = std::move(*bytes)};
  // Sniffing comes after the move and reads picture.bytes, because the local bytes no longer hold
  // the data.
  picture.type = sniff::ContentType(picture.bytes);
  return picture;
}

std::vector<std::optional<Picture>> ReadThumbnails(const base::Context& ctx,
                                                   const cloud::Client& cloud,
                                                   const std::vector<ThumbnailSource>& sources) {
  // Sized before the first task starts, so no entry moves while tasks write to theirs.
  std::vector<std::optional<Picture>> out(sources.size());
  {
    base::TaskGroup group(ctx, kThumbnailReads);
    for (size_t i = 0; i < sources.size(); ++i) {
      // Each task writes only its own entry; a failure is no reason to stop the others.
      group.Go([&, i](const base::Context& c) -> base::Status {
        auto picture = ReadPicture(c, cloud, sources[i].address, kMaxThumbnailBytes);
        if (picture) {
          out[i] = std::move(*picture);
        } else {
          base::LogWarn("dataset file thumbnail not read",
                        {{"file", sources[i].file_id}, {"error", picture.error()}});
        }
        // Success is returned even after a failed download, so the group sees no error from it.
        return {};
      });
    }
    (void)group.Wait();
  }
  return out;
}

}  // namespace ostrel::engine::studio
