/*
 * Works out how many pages and audio minutes a file or folder holds, without calling the
 * converter. CountFile reads the bytes, makes the file ID from their hash and picks a way of
 * counting by the kind of file. CountFolder walks the root, sets skipped files apart in a tally
 * and counts the others one by one. A failed walk or an ended context fails the whole count.
 */
#include "index/estimate.h"

#include <sys/stat.h>

#include "index/index.h"
#include "index/path_error.h"
#include "index/walk.h"
#include "ingest/keys.h"
#include "ingest/read.h"

namespace ostrel::index {

namespace {

// The dot is looked for after the last slash: "x/Talk.MP3" gives ".mp3", while "a.b/README" gives
// nothing.
std::string LowerExtension(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(base.substr(dot));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

}  // namespace

base::Result<FileWork> Index::CountFile(const std::string& path, const std::string* given) const {
  base::Result<std::string> read =
      given ? base::Result<std::string>(std::string()) : ReadWholeFile(path);
  if (!read) return base::Fail(read.error());
  const std::string* data = given ? given : &*read;
  FileWork work;
  work.file_id = ingest::FileID(store_organization_, ingest::Hash(*data));
  auto [type, known] = ingest::TypeOf(path);
  switch (type.kind) {
    case ingest::Kind::kText:
    case ingest::Kind::kOffice: {
      auto read = ingest::ReadWithAttachments(type, *data);
      if (!read) return base::Fail(read.error());
      work.pages = static_cast<int>(read->pages.size());
      // A message of 2 pages with a 5-page PDF and a picture gives 8 pages, 6 of them in
      // ocr_pages.
      for (const ingest::Attachment& a : read->attachments) {
        int n = a.type.kind == ingest::Kind::kPDF ? PdfPageCount(a.data) : 1;
        work.pages += n;
        work.ocr_pages += n;
      }
      break;
    }
    case ingest::Kind::kPDF:
    case ingest::Kind::kImage: {
      auto content = ingest::Content(type, *data);
      if (!content) return base::Fail(content.error());
      int n = type.kind == ingest::Kind::kPDF ? PdfPageCount(*content) : 1;
      work.pages = n;
      work.ocr_pages = n;
      break;
    }
    case ingest::Kind::kAudio: {
      work.audio_minutes = AudioMinutes(LowerExtension(path), *data);
      // Rounds the minutes up to whole pages and adds one, so 0 minutes still count as 1 page.
      int64_t pages =
          (int64_t{work.audio_minutes} + kRecordingPageMinutes - 1) / kRecordingPageMinutes + 1;
      work.pages = static_cast<int>(pages);
      break;
    }
    default: {
      // Half the bytes in pages of 4096, rounded up: 20000 bytes give 10000 and so 3 pages, an
      // empty file 1.
      int64_t half = static_cast<int64_t>(data->size()) / 2;
      int64_t pages = (half + 4095) / 4096;
      work.pages = static_cast<int>(std::max<int64_t>(pages, 1));
      break;
    }
  }
  return work;
}

base::Result<FolderCount> Index::CountFolder(const base::Context& ctx, const std::string& root,
                                             const std::function<void(int, int)>& counted) const {
  // A file stands for the folder of that one file.
  struct stat st;
  const bool file = ::stat(root.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  Walk walk = file ? FindFile(root, converter_ != nullptr) : FindFiles(root, converter_ != nullptr);
  if (walk.error) return base::Fail(*walk.error);
  SkippedTally tally(root);
  std::vector<FoundFile> to_count;
  for (FoundFile& f : walk.files) {
    if (f.skipped.empty()) {
      to_count.push_back(std::move(f));
    } else {
      tally.Add(f.path, f.skipped);
    }
  }
  FolderCount out;
  out.skipped = tally.List();
  int total = static_cast<int>(to_count.size());
  for (int i = 0; i < total; ++i) {
    if (auto s = ctx.Check(); !s) return base::Fail(s.error());
    // A file that cannot be counted is left out but still reported to counted, so the progress
    // reaches the total.
    if (auto work = CountFile(to_count[i].path)) out.files.push_back(std::move(*work));
    if (counted) counted(i + 1, total);
  }
  return out;
}

}  // namespace ostrel::index
