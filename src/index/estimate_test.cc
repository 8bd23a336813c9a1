/*
 * Checks the local cost estimate at three depths: the byte counters alone, one file through
 * Index::CountFile, and a folder through Index::CountFolder. Real PDFs and recordings are made on
 * the spot by outside programs, and a tool such as qpdf or ffprobe supplies the figure to agree
 * with, so a missing tool fails the tests that need it. Hand-built strings cover shapes those
 * programs would not write, such as cut-off names, oversized counts and false lengths.
 */
#include "index/estimate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <limits>
#include <utility>

#include "index/index.h"
#include "index/path_error.h"
#include "index/test_util_test.h"
#include "ingest/keys.h"
#include "ingest/read.h"

namespace ostrel::index {
namespace {

using testing::Quote;

using testing::TempDir;
using testing::WriteFile;

std::string ReadAll(const std::string& path) {
  auto data = ReadWholeFile(path);
  // Uses EXPECT because ASSERT needs a function that returns void; after a failed read the test
  // goes on with an empty string.
  EXPECT_TRUE(data) << path;
  return data ? *data : "";
}

// A PDF of n pages made by reportlab, in several layouts.
void MakePdfs(const TempDir& dir, int n) {
  std::string script =
      "from reportlab.pdfgen import canvas\n"
      "c = canvas.Canvas('" +
      dir / "plain.pdf" +
      "')\n"
      "for i in range(" +
      std::to_string(n) +
      "):\n"
      "  c.drawString(100, 700, 'page %d' % i); c.showPage()\n"
      "c.save()\n";
  WriteFile(dir / "make.py", script);
  ASSERT_EQ(testing::Run("/usr/bin/python3 " + dir / "make.py").status, 0);
  ASSERT_EQ(
      testing::Run("qpdf --object-streams=generate " + dir / "plain.pdf" + " " + dir / "objstm.pdf")
          .status,
      0);
  ASSERT_EQ(testing::Run("qpdf --linearize " + dir / "plain.pdf" + " " + dir / "linear.pdf").status,
            0);
}

TEST(PdfPageCountTest, AgreesWithQpdfAndPdfinfo) {
  for (int n : {1, 3, 12, 150}) {
    TempDir dir;
    MakePdfs(dir, n);
    for (const char* name : {"plain.pdf", "objstm.pdf", "linear.pdf"}) {
      SCOPED_TRACE(std::string(name) + " of " + std::to_string(n));
      std::string path = dir / name;
      int qpdf = std::stoi(testing::Run("qpdf --show-npages " + Quote(path)).out);
      std::string info = testing::Run("pdfinfo " + Quote(path) + " | sed -n 's/^Pages: *//p'").out;
      EXPECT_EQ(qpdf, n);
      EXPECT_EQ(std::stoi(info), qpdf);
      EXPECT_EQ(PdfPageCount(ReadAll(path)), qpdf);
    }
    // The object-stream file keeps its page tree only inside the compressed stream.
    if (n == 12) {
      std::string objstm = ReadAll(dir / "objstm.pdf");
      // Guards the fixture: if the count were readable in the raw bytes, the objstm.pdf case could
      // pass without any stream being inflated.
      EXPECT_EQ(objstm.find("/Count 12"), std::string::npos);
    }
  }
}

TEST(PdfPageCountTest, AgreesWithQpdfAndPdfinfoOnLibreOfficePdfs) {
  const testing::OfficePdfs& pdfs = testing::LibreOfficePdfs();
  ASSERT_FALSE(pdfs.seven.empty()) << "python-docx or LibreOffice failed";
  for (auto [path, pages] : {std::pair{pdfs.three, 3}, std::pair{pdfs.seven, 7}}) {
    SCOPED_TRACE(path);
    int qpdf = std::stoi(testing::Run("qpdf --show-npages " + Quote(path)).out);
    std::string info = testing::Run("pdfinfo " + Quote(path) + " | sed -n 's/^Pages: *//p'").out;
    EXPECT_EQ(qpdf, pages);
    EXPECT_EQ(std::stoi(info), pages);
    EXPECT_EQ(PdfPageCount(ReadAll(path)), pages);
  }
}

TEST(PdfPageCountTest, TreesAndDictionaries) {
  // The first case has nodes of 3 and 10 pages and expects 10, which rules out both the first
  // count met and the sum of 13. The cut-off cases end inside or just after a name, so a reader
  // that looks ahead without checking the length would run past the data.
  struct Case {
    std::string data;
    int pages;
  } cases[] = {
      {"1 0 obj << /Type /Pages /Kids [2 0 R] /Count 3 >> endobj "
       "4 0 obj << /Type /Pages /Count 10 /Kids [] >> endobj",
       10},
      {"<< /Type /Page /Parent 1 0 R >>", 1},
      {"no tree at all", 1},
      // A nested dictionary before the count does not end the node.
      {"<< /Type/Pages /Resources << /Font << /F1 5 0 R >> >> /Count 7 >>", 7},
      // A count too large for an integer is passed over.
      {"<< /Type /Pages /Count 99999999999999999999 >> << /Type /Pages /Count 2 >>", 2},
      // "/Pagesx" is no page tree.
      {"<< /Type /Pagesx /Count 9 >>", 1},
      // A name cut off by the end of the source.
      {"<< /Type /Pages /Count 2 >> /Type  ", 2},
      {"<< /Type /Pages /Count 2 >> /Type /Pag", 2},
      {"<< /Count", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(PdfPageCount(c.data), c.pages) << c.data;
  // Position 5 is the b, inside the outer pair only, so the nested pair has to be skipped as a
  // whole; position 10 is the c, inside the inner pair. With no pair around the position, the
  // whole source comes back.
  EXPECT_EQ(DictionaryAround("a << b << c >> d >> e", 5), "<< b << c >> d >>");
  EXPECT_EQ(DictionaryAround("a << b << c >> d >> e", 10), "<< c >>");
  EXPECT_EQ(DictionaryAround("no dictionary", 3), "no dictionary");
}

// Shapes that made the count's work grow with the square of the size: nodes that no dictionary
// encloses, dictionaries never closed, and a small object stream that inflates to the most. Each
// is read once per byte, so these return at once instead of after hours.
TEST(PdfPageCountTest, HostileShapesAreCountedInOnePass) {
  auto repeat = [](std::string_view piece, size_t bytes) {
    std::string out;
    while (out.size() < bytes) out += piece;
    return out;
  };
  // The piece is 21 bytes, so 798,916 repeats end 20 bytes past kMaxObjectStreamBytes. The
  // expected 9 therefore also shows that a stream just over the limit still yields its count.
  std::string inflated = repeat("/Type/Pages /Count 9 ", kMaxObjectStreamBytes);
  uLongf packed_size = compressBound(inflated.size());
  // compressBound gives the worst case; compress2 then puts the real length in packed_size, and
  // the resize cuts the unused zero bytes so that they do not land before endstream.
  std::string packed(packed_size, '\0');
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                      reinterpret_cast<const Bytef*>(inflated.data()), inflated.size(), 9),
            Z_OK);
  packed.resize(packed_size);
  // The dictionary gives no /Length, so the end of the stream has to be found without one.
  std::string stream =
      "%PDF-1.5\n1 0 obj\n<< /Type /ObjStm /N 1 /First 0 /Filter /FlateDecode >>"
      "\nstream\n" +
      packed + "\nendstream\nendobj\n";
  struct Case {
    std::string name;
    std::string data;
    int pages;
  } cases[] = {
      {"flat", repeat("/Type/Pages /Count 3 ", 2 << 20), 3},
      {"unclosed", repeat("<< /Type/Pages /Count 2 ", 2 << 20), 2},
      {"closers", repeat(">> /Type/Pages /Count 4 ", 2 << 20), 4},
      {"object stream", stream, 9},
  };
  for (const Case& c : cases) EXPECT_EQ(PdfPageCount(c.data), c.pages) << c.name;
  EXPECT_LT(stream.size(), 64u << 10);
}

// ffprobe's duration of a file, in whole minutes rounded up (at least 1).
int FfprobeMinutes(const std::string& path) {
  std::string out =
      testing::Run("ffprobe -v error -show_entries format=duration -of csv=p=0 " + Quote(path)).out;
  double seconds = std::stod(out);
  // The 1e-9 absorbs floating-point error, so a duration read as a hair over 120 s stays 2 while
  // 125 s gives 3.
  return std::max(1, static_cast<int>(std::ceil(seconds / 60 - 1e-9)));
}

TEST(AudioMinutesTest, AgreesWithFfprobeOnSoxAndFfmpegRecordings) {
  TempDir dir;
  // The sample formats differ so that size alone cannot give the answer: c.wav holds 61 s at
  // 44,100 x 2 x 2 = 176,400 bytes a second, about 10.76 MB, which at 960,000 bytes a minute would
  // count as 12 minutes instead of 2.
  struct Case {
    const char* name;
    const char* command;  // makes the file at $F
  } cases[] = {
      {"a.wav", "sox -n -r 16000 -b 16 -c 1 $F trim 0 125"},
      {"b.wav", "sox -n -r 8000 -b 8 -c 1 $F trim 0 59"},
      {"c.wav", "sox -n -r 44100 -b 16 -c 2 $F trim 0 61"},
      {"d.m4a", "ffmpeg -v error -f lavfi -i anullsrc=r=16000:cl=mono -t 181 -c:a aac $F"},
      {"e.m4a", "ffmpeg -v error -f lavfi -i anullsrc=r=8000:cl=mono -t 30 -c:a aac $F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir / c.name;
    std::string command = c.command;
    // Replaces the first $F only, so a command must name it exactly once; without it find gives
    // npos and replace throws.
    command.replace(command.find("$F"), 2, Quote(path));
    ASSERT_EQ(testing::Run(command + " 2>&1").status, 0) << command;
    std::string ext = std::string(c.name).substr(1);
    EXPECT_EQ(AudioMinutes(ext, ReadAll(path)), FfprobeMinutes(path));
  }
}

TEST(AudioMinutesTest, HeadersAndSizes) {
  std::string wav(44 + 1'920'000, '\0');
  uint32_t rate = 16000;
  // Offset 28 of a WAV header holds the bytes per second, lowest byte first. At 16,000 the
  // 1,920,000 data bytes last 120 s, hence 2 minutes; at 8,000 the same data lasts 240 s.
  for (int i = 0; i < 4; ++i) wav[28 + i] = static_cast<char>(rate >> (8 * i));
  EXPECT_EQ(AudioMinutes(".wav", wav), 2);
  std::string slow = wav;
  slow[28] = static_cast<char>(8000 & 0xff);
  slow[29] = static_cast<char>(8000 >> 8);
  EXPECT_EQ(AudioMinutes(".wav", slow), 4);
  std::string no_rate(44 + 1'920'000, '\0');
  EXPECT_EQ(AudioMinutes(".wav", no_rate), 2);  // by its size at 16,000 bytes a second
  EXPECT_EQ(AudioMinutes(".mp3", std::string(960'000, 'x')), 1);
  EXPECT_EQ(AudioMinutes(".mp3", std::string(1'440'000, 'x')), 2);
  EXPECT_EQ(AudioMinutes(".mp3", ""), 1);
  // An mvhd box without a time scale, and one cut short, fall back to the size.
  std::string movie = "....mvhd" + std::string(40, '\0');
  EXPECT_EQ(MovieSeconds(movie), 0);
  EXPECT_EQ(MovieSeconds("mvhd" + std::string(10, '\0')), 0);
}

// A header claiming a length no int holds counts as the longest, never as a short recording.
TEST(AudioMinutesTest, AClaimedLengthPastTheRangeSaturates) {
  // Builds a bare mvhd box. Offsets count from just after the name: version 1 has 8-byte times,
  // which move the scale to 20 and the 8-byte duration to 24, while version 0 has them at 12 and
  // 16 with 4 bytes each. The four dots fill the place of the box size.
  auto movie = [](int version, uint64_t scale, uint64_t duration) {
    std::string body(40, '\0');
    body[0] = static_cast<char>(version);
    auto put = [&](size_t at, uint64_t v, int bytes) {
      for (int i = 0; i < bytes; ++i) body[at + i] = static_cast<char>(v >> (8 * (bytes - 1 - i)));
    };
    if (version == 1) {
      put(20, scale, 4);
      put(24, duration, 8);
    } else {
      put(12, scale, 4);
      put(16, duration, 4);
    }
    return "....mvhd" + body;
  };
  constexpr int kMost = std::numeric_limits<int>::max();
  EXPECT_EQ(AudioMinutes(".m4a", movie(1, 1, uint64_t{1} << 62)), kMost);
  EXPECT_EQ(AudioMinutes(".m4a", movie(1, 1, ~uint64_t{0})), kMost);
  // 4,294,967,295 s / 60 = 71,582,788.25, rounded up; this still fits an int and must not be
  // clamped.
  EXPECT_EQ(AudioMinutes(".m4a", movie(0, 1, 0xffffffff)), 71'582'789);
  EXPECT_EQ(AudioMinutes(".m4a", movie(1, 1000, 3'600'000)), 60);

  TempDir dir;
  auto index = Index::Open(dir / "i.sqlite", nullptr, nullptr);
  ASSERT_TRUE(index);
  WriteFile(dir / "talk.m4a", movie(1, 1, uint64_t{1} << 62));
  auto work = (*index)->CountFile(dir / "talk.m4a");
  ASSERT_TRUE(work) << work.error().Message();
  EXPECT_EQ(work->audio_minutes, kMost);
  // 2,147,483,647 / 12 rounds up to 178,956,971, plus one page. Adding 11 to the minutes before
  // the division would overflow an int.
  EXPECT_EQ(work->pages, 178'956'972);
}

TEST(CountFileTest, CountsByKind) {
  TempDir dir;
  auto index = Index::Open(dir / "i.sqlite", nullptr, nullptr);
  ASSERT_TRUE(index);
  (*index)->UseStore(nullptr, "0b5e7c1a-6f53-4c1e-9a57-0a3c1d6b2f10");
  MakePdfs(dir, 12);
  WriteFile(dir / "big.html", std::string(20'000, 'h'));
  WriteFile(dir / "small.html", std::string(100, 'h'));
  WriteFile(dir / "talk.mp3", std::string(25 * 960'000, 'x'));
  WriteFile(dir / "photo.jpg", "\xff\xd8\xff jpeg");
  // 25 minutes start three spans of 12, and the extra page makes 4. The PDF and the photo count
  // each page as an OCR page too, while HTML and audio have none.
  struct Case {
    std::string path;
    int pages, ocr, minutes;
  } cases[] = {{dir / "objstm.pdf", 12, 12, 0},
               {dir / "big.html", 3, 0, 0},
               {dir / "small.html", 1, 0, 0},
               {dir / "talk.mp3", 4, 0, 25},
               {dir / "photo.jpg", 1, 1, 0}};
  for (const Case& c : cases) {
    auto work = (*index)->CountFile(c.path);
    ASSERT_TRUE(work) << c.path << ": " << work.error().Message();
    EXPECT_EQ(work->pages, c.pages) << c.path;
    EXPECT_EQ(work->ocr_pages, c.ocr) << c.path;
    EXPECT_EQ(work->audio_minutes, c.minutes) << c.path;
    // The expected ID is built from the store organization set above and the hash of the content,
    // so the file's path plays no part in it.
    EXPECT_EQ(work->file_id, ingest::FileID("0b5e7c1a-6f53-4c1e-9a57-0a3c1d6b2f10",
                                            ingest::Hash(ReadAll(c.path))));
  }
  EXPECT_FALSE((*index)->CountFile(dir / "missing.pdf"));
  ASSERT_TRUE((*index)->Close());
}

TEST(CountFileTest, MessageWithAttachmentsCountsTheirPages) {
  TempDir dir;
  MakePdfs(dir, 5);
  std::string script =
      "from email.message import EmailMessage\n"
      "m = EmailMessage()\n"
      "m['Subject'] = 'Fatture'; m['From'] = 'a@example.com'; m['To'] = 'b@example.com'\n"
      "m.set_content(('Riga di testo della fattura numero %d.\\n' * 400) % tuple(range(400)))\n"
      "m.add_attachment(open('" +
      dir / "plain.pdf" +
      "', 'rb').read(), maintype='application',"
      " subtype='pdf', filename='five.pdf')\n"
      "m.add_attachment(b'\\xff\\xd8\\xff jpeg', maintype='image', subtype='jpeg', "
      "filename='photo.jpg')\n"
      "open('" +
      dir / "mail.eml" + "', 'wb').write(bytes(m))\n";
  WriteFile(dir / "mail.py", script);
  ASSERT_EQ(testing::Run("/usr/bin/python3 " + dir / "mail.py").status, 0);
  auto index = Index::Open(dir / "i.sqlite", nullptr, nullptr);
  ASSERT_TRUE(index);
  std::string data = ReadAll(dir / "mail.eml");
  auto read = ingest::ReadWithAttachments(ingest::TypeOf("mail.eml").first, data);
  ASSERT_TRUE(read) << read.error().Message();
  // The text must fill at least two pages, or the sum below could not tell a real page count from
  // a fixed 1 for the message.
  ASSERT_GE(read->pages.size(), 2u);
  auto work = (*index)->CountFile(dir / "mail.eml");
  ASSERT_TRUE(work) << work.error().Message();
  // The PDF attachment adds 5 pages and the photo 1; those 6 are also the only OCR pages.
  EXPECT_EQ(work->pages, static_cast<int>(read->pages.size()) + 6);
  EXPECT_EQ(work->ocr_pages, 6);
  ASSERT_TRUE((*index)->Close());
}

TEST(CountFolderTest, CountsReadableFilesAndTalliesTheRest) {
  TempDir dir;
  std::string root = dir / "docs";
  WriteFile(root + "/a.txt", "hello");
  WriteFile(root + "/b.md", std::string(5000, 'x') + "\n");
  WriteFile(root + "/bad.docx", "not a zip");
  WriteFile(root + "/tool.exe", "MZ");
  WriteFile(root + "/scan.pdf", "%PDF");
  auto index = Index::Open(dir / "i.sqlite", nullptr, nullptr);
  ASSERT_TRUE(index);
  std::vector<std::pair<int, int>> calls;
  auto counted = (*index)->CountFolder(base::Context::Background(), root, [&](int done, int total) {
    calls.emplace_back(done, total);
  });
  ASSERT_TRUE(counted) << counted.error().Message();
  // The unreadable document is left out without failing the count.
  ASSERT_EQ(counted->files.size(), 2u);
  EXPECT_EQ(counted->files[0].pages, 1);
  EXPECT_EQ(counted->files[0].file_id, ingest::FileID("", ingest::Hash("hello")));
  // The total of 3 covers the two text files and bad.docx; scan.pdf and tool.exe are tallied as
  // skipped and stay outside it. The unreadable document still takes its step, so progress reaches
  // 3 of 3.
  EXPECT_EQ(calls, (std::vector<std::pair<int, int>>{{1, 3}, {2, 3}, {3, 3}}));
  ASSERT_EQ(counted->skipped.size(), 2u);
  EXPECT_EQ(counted->skipped[0].extension, ".pdf");
  EXPECT_EQ(counted->skipped[1].extension, ".exe");

  EXPECT_FALSE((*index)->CountFolder(base::Context::Background(), dir / "missing", nullptr));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto stopped = (*index)->CountFolder(ctx, root, nullptr);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(base::kCanceled));
  ASSERT_TRUE((*index)->Close());
}

}  // namespace
}  // namespace ostrel::index
