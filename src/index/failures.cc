/*
 * Sorts a failed cloud reading by its error code, known error values and message text. NoteSend
 * combines ReachedCloud and WaitsToBePaid to decide whether a file's sent mark is erased or set.
 * Waiting and lack of credits are recognized by the message alone, so rewording an error can
 * change how it is treated.
 */
#include "index/failures.h"

#include <string>

#include "cloud/errors.h"
#include "index/index.h"

namespace ostrel::index {

std::optional<base::Error> Unanswered(const std::optional<base::Error>& error) {
  if (!error) return std::nullopt;
  if (error->code() == base::Code::kInvalidArgument) {
    return error->Wrap(kCloudCannotRead);
  }
  std::string text = error->Message();
  if (text.find("insufficient_credits") != std::string::npos || !WaitReasonOf(text, "").empty()) {
    return error;
  }
  return error->Wrap("no_connection");
}

std::optional<base::Error> Waiting(const std::optional<base::Error>& error) {
  if (error && !WaitReasonOf(error->Message(), "").empty()) return error;
  return std::nullopt;
}

bool ReachedCloud(const std::optional<base::Error>& error) {
  if (!error) return false;
  return !error->Is(cloud::kErrNotSent) && !error->Is(cloud::kErrSignedOut) &&
         !error->Is(base::kCanceled);
}

bool WaitsToBePaid(const std::optional<base::Error>& error) {
  if (!error) return false;
  std::string text = error->Message();
  WaitReason reason = WaitReasonOf(text, "");
  return reason == "index_pages" || reason == "storage" ||
         text.find("insufficient_credits") != std::string::npos;
}

void Index::NoteSend(const std::string& path, int64_t pages_without_text, bool read_pages,
                     const std::optional<base::Error>& error) {
  bool never_left = error && !ReachedCloud(error);
  bool nothing_left = pages_without_text == 0 && (!error || WaitsToBePaid(error));
  // With 2 pages still without text and no error the mark stays; it goes when no such page is
  // left, or when the request never got out.
  if (never_left || nothing_left) {
    sent_.Erase(path);
    return;
  }
  MarkSent(path, !read_pages && !WaitsToBePaid(error));
}

}  // namespace ostrel::index
