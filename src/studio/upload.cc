/*
 * Checks one local file and hands it to the cloud upload, or returns a skip error that names why
 * it stays behind. UploadFile runs the cheap tests first: the type from the name, then the kind of
 * file, its size and, for images, its first bytes. A failed check wraps its reason in a
 * kSkippedFile error, from which SkipReason later recovers the name. What passes is sent with a
 * key derived from the file's identity.
 */
#include "studio/upload.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <memory>
#include <set>

#include "base/uuid.h"
#include "cloud/transfer.h"
#include "ingest/kinds.h"
#include "sniff/sniff.h"

namespace ostrel::studio {
namespace {

// The kinds SkipReason searches for. A reason missing here would still make a skip error, but
// SkipReason would answer "" for it.
constexpr std::array<const base::ErrorKind*, 5> kReasons = {&kUnsupportedType, &kUnreadable,
                                                            &kEmpty, &kTooLarge, &kContentMismatch};

// Parsed once, on the first call. The result is dereferenced without a check, so kUploadNamespace
// must stay a well-formed UUID.
const base::Uuid& UploadSpace() {
  static const base::Uuid space = *base::Uuid::Parse(kUploadNamespace);
  return space;
}

// The media types a dataset of `type` takes; none for a type this engine does not know.
const std::set<std::string, std::less<>>* DatasetFileTypes(v1::DatasetType type) {
  switch (type) {
    case v1::DATASET_TYPE_IMAGE:
      return &ingest::ImageDatasetMediaTypes();
    case v1::DATASET_TYPE_DOCUMENT:
      return &ingest::DocumentDatasetMediaTypes();
    default:
      return nullptr;
  }
}

// Seconds and nanoseconds joined in one number: 2 s and 5 ns give 2'000'000'005, so two writes
// within one second can still differ.
int64_t UnixNanos(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Whether the first bytes of the file show `media_type`.
bool ShowsType(const cloud::ReaderAt& file, std::string_view media_type) {
  std::string head(sniff::kSniffLength, '\0');
  size_t have = 0;
  // A read may return fewer bytes than asked for, so reading goes on at offset `have` until the
  // buffer is full or a read gives 0 at the end of the file.
  while (have < head.size()) {
    auto got = file.ReadAt(head.data() + have, head.size() - have, have);
    if (!got) return false;
    if (*got == 0) break;
    have += *got;
  }
  if (have == 0) return false;
  // Cuts off the unread zero bytes of a short file, which would otherwise be sniffed as content.
  head.resize(have);
  return sniff::ContentType(head) == media_type;
}

}  // namespace

base::Error SkippedFileError(const base::ErrorKind& reason) {
  return base::Error(kSkippedFile, "the file is not uploaded: " + std::string(reason.name()))
      .CausedBy(base::Error(reason));
}

std::string_view SkipReason(const base::Error& error) {
  if (!error.Is(kSkippedFile)) return "";
  for (const base::ErrorKind* reason : kReasons) {
    if (error.Is(*reason)) return reason->name();
  }
  return "";
}

base::Result<v1::Asset> UploadFile(const base::Context& ctx, const cloud::Client& client,
                                   const v1::Dataset& dataset, const std::string& path) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name.
  std::string name = path.substr(path.rfind('/') + 1);
  auto [type, known] = ingest::TypeOf(name);
  const auto* takes = DatasetFileTypes(dataset.type());
  if (type.signed_ || !known || takes == nullptr || !takes->contains(type.media_type)) {
    return base::Fail(SkippedFileError(kUnsupportedType));
  }

  // Looked at before opening, so a pipe or device is never opened, and a link is not followed.
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) {
    return base::Fail(SkippedFileError(kUnreadable));
  }
  // If the path changes after lstat, O_NOFOLLOW makes the open fail on a link and O_NONBLOCK keeps
  // it from waiting on a pipe.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::Fail(SkippedFileError(kUnreadable));
  std::unique_ptr<cloud::ReaderAt> file = cloud::AdoptFileAt(fd);
  // The path may have been swapped for something else between the two looks.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != before.st_dev ||
      st.st_ino != before.st_ino) {
    return base::Fail(SkippedFileError(kUnreadable));
  }
  auto size = static_cast<uint64_t>(st.st_size);
  if (size == 0) return base::Fail(SkippedFileError(kEmpty));
  if (size > kMaxUploadBytes) return base::Fail(SkippedFileError(kTooLarge));
  if (type.media_type.starts_with("image/") && !ShowsType(*file, type.media_type)) {
    return base::Fail(SkippedFileError(kContentMismatch));
  }

  // The zero byte between parts keeps their borders apart: without it size 1 with time 23 and size
  // 12 with time 3 would both end in "123".
  std::string key_name = dataset.id();
  for (const std::string& part :
       {path, std::to_string(size), std::to_string(UnixNanos(st.st_mtim))}) {
    key_name += '\0';
    key_name += part;
  }
  std::string key = base::Uuid::NewSha1(UploadSpace(), key_name).String();
  return cloud::UploadDatasetFile(ctx, client, dataset.id(), name, type.media_type, *file, size,
                                  key);
}

}  // namespace ostrel::studio
