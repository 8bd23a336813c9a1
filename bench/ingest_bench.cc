// Reading large Office files and e-mail messages on the device, beside the bare work under
// them on the same bytes: inflating every entry with libzip (and, for the Office files, a bare
// scan of the XML keeping the text between tags), decoding the Base64 with OpenSSL. The files
// are made at start: a DOCX and an XLSX of about 60 MiB of XML (the XLSX refused at the text
// limit), an XLSX of 47,500 rows that reads, an EML of 60 MiB most of which is one Base64
// attachment. Beside them, the peak RSS of reading a small workbook whose rows hold one cell in
// the last column, and of one whose rows hold it in the first.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ingest/kinds.h"
#include "ingest/read.h"

namespace {

// Builds synthetic DOCX, XLSX and EML inputs in memory and times
// ostrel::ingest::ReadWithAttachments on them, next to baselines that only inflate, scan tags or
// decode Base64. The large inputs come from accessors that build on the first call and return the
// same string from then on, so a read and its baseline work on the same bytes. Shared runners loop
// over such a string and then set the counters. Two small-workbook benchmarks instead fork a child
// per iteration and report the child's peak memory; they are registered first, so by default they
// run before the parent has built any large input.
constexpr size_t kTarget = 60 << 20;

// Packs the name and content pairs into a zip archive and returns its bytes. libzip writes to a
// temporary file, which is read back whole and then removed; the process id in the path keeps two
// running processes apart, and calls within one process reuse the name one after the other.
std::string ZipOf(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string path = "/tmp/ingest_bench_" + std::to_string(getpid()) + ".zip";
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  for (const auto& [name, data] : entries) {
    // The last argument 0 leaves ownership with the caller: libzip keeps a pointer to the data and
    // does not free it. The strings in entries must therefore stay alive and unchanged until
    // zip_close.
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE);
  }
  // The entries are compressed and written here, not in zip_file_add, so the file can be read back
  // only after this call.
  zip_close(z);
  std::ifstream in(path, std::ios::binary);
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(path.c_str());
  return out;
}

// Paragraphs of formatted runs, as word processors write them: much markup, little text.
const std::string& Docx() {
  // The initializer runs once, on the first call, and the string is never deleted, so the returned
  // reference holds for the rest of the process.
  static const std::string* docx = [] {
    static std::string xml;
    xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document xmlns:w=\"http://schemas."
        "openxmlformats.org/wordprocessingml/2006/main\"><w:body>";
    int n = 0;
    // The size is tested before a paragraph is added, so the XML passes kTarget by at most one
    // paragraph and the closing tags.
    while (xml.size() < kTarget) {
      xml += "<w:p><w:pPr><w:pStyle w:val=\"" + std::string(n % 50 == 0 ? "Heading2" : "Normal") +
             "\"/><w:spacing w:after=\"120\"/></w:pPr>";
      // Six runs make one short line: run 0 holds the word and the number, odd runs a single
      // space, the other even runs an "e". Paragraph 7 reads "parola 7 e e " with its trailing
      // space. The space-only runs need xml:space="preserve" to count as text.
      for (int r = 0; r < 6; ++r) {
        xml +=
            "<w:r><w:rPr><w:rFonts w:ascii=\"Calibri\" w:hAnsi=\"Calibri\"/><w:b w:val=\"0\"/>"
            "<w:sz w:val=\"22\"/><w:lang w:val=\"it-IT\"/></w:rPr><w:t xml:space=\"preserve\">" +
            (r == 0 ? "parola " + std::to_string(n) : std::string(r % 2 ? " " : "e")) +
            "</w:t></w:r>";
      }
      xml += "</w:p>";
      ++n;
    }
    xml += "</w:body></w:document>";
    return new std::string(ZipOf(
        {{"[Content_Types].xml",
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types xmlns=\"http://schemas."
          "openxmlformats.org/package/2006/content-types\"><Default Extension=\"rels\" "
          "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/><Default "
          "Extension=\"xml\" ContentType=\"application/xml\"/><Override PartName=\"/word/"
          "document.xml\" ContentType=\"application/vnd.openxmlformats-officedocument."
          "wordprocessingml.document.main+xml\"/></Types>"},
         {"_rels/.rels",
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships xmlns=\"http://schemas."
          "openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" Type=\""
          "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
          "Target=\"word/document.xml\"/></Relationships>"},
         {"word/document.xml", xml}}));
  }();
  return *docx;
}

// A sheet of number cells with styles and shared strings: of the given rows, or with 0 of about
// kTarget bytes of XML; `backwards` writes the given rows last row first.
std::string XlsxOf(int rows, bool backwards = false) {
  // The parts depend on each other by position and name: a cell's s attribute is an index into
  // cellXfs, a t="s" value is an index into the shared strings, and r:id in the workbook matches
  // the Id in rels. Changing one list means checking the cells that point into it.
  std::string sheet, strings, workbook, rels, styles;
  workbook =
      "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
      "<sheets><sheet name=\"Data\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>";
  rels =
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
      "relationships/worksheet\" Target=\"worksheets/sheet1.xml\"/></Relationships>";
  styles =
      "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
      "<numFmts count=\"1\"><numFmt numFmtId=\"164\" formatCode=\"#,##0.00 &quot;EUR&quot;\"/>"
      "</numFmts><cellXfs count=\"3\"><xf numFmtId=\"0\"/><xf numFmtId=\"164\"/>"
      "<xf numFmtId=\"14\"/></cellXfs></styleSheet>";
  strings = "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">";
  // Exactly 100 strings, indexes 0 to 99, because column A below refers to them with row % 100.
  for (int i = 0; i < 100; ++i) strings += "<si><t>voce " + std::to_string(i) + "</t></si>";
  strings += "</sst>";
  sheet =
      "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
      "<sheetData>";
  // With rows above 0 the loop counts rows; with 0 it goes on until the sheet reaches kTarget
  // bytes.
  for (int written = 1; rows > 0 ? written <= rows : sheet.size() < kTarget; ++written) {
    // Backwards maps 1 to rows and rows to 1: for 47,500 rows the first one written is 47500 and
    // the last is 1. It needs a rows value above 0, since the row number is counted down from it.
    int row = backwards ? rows + 1 - written : written;
    std::string r = std::to_string(row);
    // Row 1 becomes A1 = string 1 ("voce 1"), B1 = 12.500000, C1 = 40001 and D1 = 25.
    // std::to_string prints a double with six decimals, hence the zeros in B. D carries both a
    // formula and its stored result, and row * 25 agrees with B * 2, so the two must change
    // together.
    sheet += "<row r=\"" + r + "\"><c r=\"A" + r + "\" t=\"s\"><v>" + std::to_string(row % 100) +
             "</v></c><c r=\"B" + r + "\" s=\"1\"><v>" + std::to_string(row * 12.5) +
             "</v></c><c r=\"C" + r + "\" s=\"2\"><v>" + std::to_string(40000 + row % 3000) +
             "</v></c><c r=\"D" + r + "\"><f>B" + r + "*2</f><v>" + std::to_string(row * 25) +
             "</v></c></row>";
  }
  sheet += "</sheetData></worksheet>";
  return ZipOf({{"[Content_Types].xml",
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types xmlns=\"http://"
                 "schemas.openxmlformats.org/package/2006/content-types\"><Default "
                 "Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-"
                 "package.relationships+xml\"/><Default Extension=\"xml\" "
                 "ContentType=\"application/xml\"/><Override PartName=\"/xl/"
                 "workbook.xml\" ContentType=\"application/vnd.openxmlformats-"
                 "officedocument.spreadsheetml.sheet.main+xml\"/><Override "
                 "PartName=\"/xl/worksheets/sheet1.xml\" ContentType=\"application/"
                 "vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
                 "</Types>"},
                {"_rels/.rels",
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships xmlns=\""
                 "http://schemas.openxmlformats.org/package/2006/relationships\">"
                 "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/"
                 "officeDocument/2006/relationships/officeDocument\" Target=\"xl/"
                 "workbook.xml\"/></Relationships>"},
                {"xl/workbook.xml", workbook},
                {"xl/_rels/workbook.xml.rels", rels},
                {"xl/styles.xml", styles},
                {"xl/sharedStrings.xml", strings},
                {"xl/worksheets/sheet1.xml", sheet}});
}

// Past the text limit: read to its refusal.
const std::string& Xlsx() {
  static const std::string* xlsx = new std::string(XlsxOf(0));
  return *xlsx;
}

// A workbook that reads: 47,500 rows, about 8.5 MB of XML, just under the 1,000 pages.
const std::string& ReadableXlsx() {
  static const std::string* xlsx = new std::string(XlsxOf(47500));
  return *xlsx;
}

// The same rows written last row first, as a hostile sheet might: each row goes before all
// those read so far.
const std::string& BackwardsXlsx() {
  static const std::string* xlsx = new std::string(XlsxOf(47500, true));
  return *xlsx;
}

// Makes the given number of pseudo-random bytes and returns them as Base64 in lines of 76
// characters, each ended by CRLF as in a mail body. The count is cast to int for OpenSSL, so it
// must fit in one.
std::string Base64Lines(size_t bytes) {
  std::string raw(bytes, '\0');
  // Depends on the index alone, so each run gets the same bytes: index 0 gives 0, index 1 gives
  // 187, the low eight bits of 324027.
  for (size_t i = 0; i < bytes; ++i) raw[i] = static_cast<char>((i * 2654435761u) >> 13);
  // Each group of up to 3 bytes becomes 4 characters, and EVP_EncodeBlock also writes a
  // terminating NUL, which the extra 1 makes room for. The returned length leaves the NUL out, so
  // the resize below drops it.
  std::string out(4 * ((bytes + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(bytes));
  out.resize(static_cast<size_t>(n));
  std::string lines;
  // substr stops at the end of the string, so the last line may be shorter and still gets its
  // CRLF.
  for (size_t i = 0; i < out.size(); i += 76) lines += out.substr(i, 76) + "\r\n";
  return lines;
}

// The raw size is three quarters of kTarget less 1 MiB, 46,137,344 bytes. Encoding gives
// 61,516,460 characters and the line ends add 1,618,856, which comes to about 60.2 MiB.
const std::string& AttachmentBase64() {
  static const std::string* b64 = new std::string(Base64Lines(kTarget / 4 * 3 - (1 << 20)));
  return *b64;
}

// A multipart message of two parts: about 512 KiB of quoted-printable text, then the Base64
// attachment. The attachment is the very string that the OpenSSL baseline decodes.
const std::string& Eml() {
  static const std::string* eml = [] {
    std::string text;
    for (int i = 0; text.size() < (512 << 10); ++i) {
      text += "Riga " + std::to_string(i) + " del messaggio con qualche parola in pi=C3=B9.\r\n";
    }
    // A boundary counts only at the start of a line. The attachment text already ends in CRLF, so
    // the closing --XX-- can follow it directly, while the plain text part is given a CRLF before
    // its delimiter.
    return new std::string(
        "Subject: =?utf-8?q?Relazione_trimestrale?=\r\nFrom: a@example.it\r\nTo: b@example.it\r\n"
        "Content-Type: multipart/mixed; boundary=\"XX\"\r\n\r\n--XX\r\nContent-Type: text/plain; "
        "charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
        text +
        "\r\n--XX\r\nContent-Type: application/pdf; name=\"relazione.pdf\"\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\n" +
        AttachmentBase64() + "--XX--\r\n");
  }();
  return *eml;
}

// Linux gives ru_maxrss in KiB, so dividing by 1024 yields MiB. The figure is the high-water mark
// of the whole process, which never falls: it covers building the inputs and the benchmarks that
// ran earlier, so the run order and any filter affect it.
void PeakRss(benchmark::State& state) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Times the reader on bytes already in memory; the name serves only to pick the type. The result
// is not inspected, so a refusal is timed just like a successful read.
void Read(benchmark::State& state, const std::string& name, const std::string& data) {
  auto type = ostrel::ingest::TypeOf(name).first;
  for (auto _ : state) {
    auto read = ostrel::ingest::ReadWithAttachments(type, data);
    benchmark::DoNotOptimize(read);
  }
  // Throughput is counted on the input as stored, compressed for the Office files, not on the
  // inflated XML. The baselines use the same measure, so their rates compare directly with this
  // one.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  PeakRss(state);
}

// Opens the archive from memory in each iteration and reads every entry through one reused 64 KiB
// buffer, so no entry is ever held whole.
void Inflate(benchmark::State& state, const std::string& data) {
  std::string buf(1 << 16, '\0');
  for (auto _ : state) {
    zip_error_t error;
    // The 0 again leaves the bytes with the caller. Once zip_open_from_source succeeds, the
    // archive owns the source, and zip_discard releases both without writing anything.
    zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &error);
    zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &error);
    size_t total = 0;
    for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
      zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
      zip_int64_t n;
      while ((n = zip_fread(f, buf.data(), buf.size())) > 0) total += static_cast<size_t>(n);
      zip_fclose(f);
    }
    zip_discard(z);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  PeakRss(state);
}

// The readers' floor: every entry inflated whole, then one pass over its XML keeping the text
// between tags, as any reader of these files must at least do.
void InflateTagScan(benchmark::State& state, const std::string& data) {
  size_t xml_bytes = 0;
  size_t text_bytes = 0;
  for (auto _ : state) {
    zip_error_t error;
    zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &error);
    zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &error);
    std::string text;
    // Reset per iteration so that the counters describe one pass over the archive, not the sum of
    // all passes.
    xml_bytes = 0;
    for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
      zip_stat_t st;
      if (zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st) != 0) continue;
      // st.size is the uncompressed size, so a single zip_fread can fill the buffer with the whole
      // entry.
      std::string xml(st.size, '\0');
      zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
      zip_int64_t n = zip_fread(f, xml.data(), xml.size());
      zip_fclose(f);
      // An empty entry or a failed read leaves an empty string, and the scan below is then
      // skipped.
      xml.resize(n > 0 ? static_cast<size_t>(n) : 0);
      xml_bytes += xml.size();
      const char* p = xml.data();
      const char* end = p + xml.size();
      // Copies what lies before each '<' and jumps past the next '>'. For "<t>voce 1</t>" it
      // appends nothing, skips <t>, appends "voce 1" and skips </t>. Text after the last tag is
      // kept, and a tag that never closes ends the scan. Entities are not decoded and nothing
      // separates the pieces.
      while (p < end) {
        const char* open = static_cast<const char*>(std::memchr(p, '<', end - p));
        if (open == nullptr) open = end;
        text.append(p, open);
        if (open == end) break;
        const char* close = static_cast<const char*>(std::memchr(open, '>', end - open));
        p = close == nullptr ? end : close + 1;
      }
    }
    zip_discard(z);
    text_bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  state.counters["xml_MB"] = static_cast<double>(xml_bytes) / 1e6;
  state.counters["text_MB"] = static_cast<double>(text_bytes) / 1e6;
  PeakRss(state);
}

// The input is an argument, so it is built before the runner enters its timed loop and its cost
// stays out of the measured time.
void BM_DocxRead(benchmark::State& s) { Read(s, "big.docx", Docx()); }
void BM_DocxBaselineLibzipInflate(benchmark::State& s) { Inflate(s, Docx()); }
void BM_XlsxRead(benchmark::State& s) { Read(s, "big.xlsx", Xlsx()); }
// Inflates the whole sheet, since the text limit belongs to the reader and does not apply here.
void BM_XlsxBaselineLibzipInflate(benchmark::State& s) { Inflate(s, Xlsx()); }
// A workbook that reads, checked to read rather than be refused.
void ReadWorkbook(benchmark::State& state, const std::string& data) {
  auto type = ostrel::ingest::TypeOf("rows.xlsx").first;
  size_t text_bytes = 0;
  size_t pages = 0;
  for (auto _ : state) {
    auto read = ostrel::ingest::ReadWithAttachments(type, data);
    if (!read) {
      // Marks the benchmark as failed with the reader's own message. The early return is needed
      // because the loop must not go on after SkipWithError, and it also leaves the counters
      // unset.
      state.SkipWithError(read.error().Message().c_str());
      return;
    }
    // Both counts start again in each iteration, so the counters give the text and pages of a
    // single read.
    text_bytes = 0;
    pages = read->pages.size();
    for (const std::string& page : read->pages) text_bytes += page.size();
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  state.counters["text_MB"] = static_cast<double>(text_bytes) / 1e6;
  state.counters["pages"] = static_cast<double>(pages);
  PeakRss(state);
}
void BM_XlsxReadReadable(benchmark::State& s) { ReadWorkbook(s, ReadableXlsx()); }
void BM_XlsxReadRowsBackwards(benchmark::State& s) { ReadWorkbook(s, BackwardsXlsx()); }
void BM_XlsxReadableBaselineInflateTagScan(benchmark::State& s) {
  InflateTagScan(s, ReadableXlsx());
}
void BM_DocxBaselineInflateTagScan(benchmark::State& s) { InflateTagScan(s, Docx()); }
void BM_EmlRead(benchmark::State& s) { Read(s, "big.eml", Eml()); }
void BM_EmlBaselineOpensslBase64(benchmark::State& state) {
  const std::string& b64 = AttachmentBase64();
  // Decoding turns 4 characters into at most 3 bytes, so a buffer as long as the input is always
  // enough.
  std::string out(b64.size(), '\0');
  for (auto _ : state) {
    EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
    // The streaming decoder skips the line ends inside the Base64, so the attachment can be passed
    // with its CRLFs in place.
    EVP_DecodeInit(ctx);
    int n = 0, total = 0;
    EVP_DecodeUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                     reinterpret_cast<const unsigned char*>(b64.data()),
                     static_cast<int>(b64.size()));
    total += n;
    // The final call writes after the bytes already produced, hence the offset by total.
    EVP_DecodeFinal(ctx, reinterpret_cast<unsigned char*>(out.data()) + total, &n);
    EVP_ENCODE_CTX_free(ctx);
    benchmark::DoNotOptimize(total);
  }
  // Counts the size of the whole message rather than of the Base64 alone, so the rate has the same
  // basis as BM_EmlRead.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Eml().size()));
  PeakRss(state);
}

// A workbook of 400 rows whose one cell is in the last column (XFD), or in the first.
std::string RowsWorkbook(const char* column) {
  const std::string ns = "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"";
  std::string rows;
  for (int r = 1; r <= 400; ++r) {
    std::string n = std::to_string(r);
    // With XFD the first row is a single cell XFD1, with A it is A1, and every cell shows shared
    // string 0, "x". The two workbooks differ only in the column letters, so a gap in peak memory
    // comes from where the cell stands.
    rows += "<row r=\"" + n + "\"><c r=\"" + column + n + "\" t=\"s\"><v>0</v></c></row>";
  }
  return ZipOf(
      {{"xl/workbook.xml",
        "<workbook " + ns +
            " xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
            "<sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
       {"xl/_rels/workbook.xml.rels",
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/></Relationships>"},
       {"xl/sharedStrings.xml", "<sst " + ns + "><si><t>x</t></si></sst>"},
       {"xl/worksheets/sheet1.xml",
        "<worksheet " + ns + "><sheetData>" + rows + "</sheetData></worksheet>"}});
}

// The peak RSS of a child that reads the workbook, beside the child's RSS before reading.
void ChildRead(benchmark::State& state, const std::string& xlsx) {
  long peak = 0;
  for (auto _ : state) {
    // A fresh child per iteration gives each read its own memory peak, apart from what the parent
    // did before. The child starts with the parent's memory, so its figure also includes what the
    // parent holds at the fork.
    pid_t pid = fork();
    if (pid == 0) {
      (void)ostrel::ingest::ReadWithAttachments(ostrel::ingest::TypeOf("s.xlsx").first, xlsx);
      // _exit ends the child without running the exit handlers or flushing the stdio buffers it
      // inherited, which would otherwise repeat the parent's pending output.
      _exit(0);
    }
    int status = 0;
    struct rusage usage {};
    // wait4 reports the usage of this one child, where getrusage with RUSAGE_CHILDREN would give
    // the largest of all children waited for so far. The counter keeps the value of the last
    // iteration.
    if (wait4(pid, &status, 0, &usage) != pid) state.SkipWithError("child failed");
    peak = usage.ru_maxrss;
  }
  state.counters["bytes"] = static_cast<double>(xlsx.size());
  state.counters["child_peak_MB"] = static_cast<double>(peak) / 1024;
}

void BM_XlsxLastColumnRowsPeakRss(benchmark::State& s) { ChildRead(s, RowsWorkbook("XFD")); }
void BM_XlsxBaselineFirstColumnRowsPeakRss(benchmark::State& s) { ChildRead(s, RowsWorkbook("A")); }
// The iteration count is fixed here and below, so the library does not repeat these long runs to
// reach a minimum time. The time shown for these two includes the fork and the wait.
BENCHMARK(BM_XlsxLastColumnRowsPeakRss)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_XlsxBaselineFirstColumnRowsPeakRss)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK(BM_DocxRead)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DocxBaselineLibzipInflate)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DocxBaselineInflateTagScan)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_XlsxRead)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_XlsxBaselineLibzipInflate)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_XlsxReadReadable)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_XlsxReadableBaselineInflateTagScan)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_XlsxReadRowsBackwards)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_EmlRead)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_EmlBaselineOpensslBase64)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

// Writes the three files for the peers (pandoc, python3's email) to time on the same bytes.
int main(int argc, char** argv) {
  // Handled before benchmark::Initialize, so the library never sees this flag, and no benchmark
  // runs. The directory must already exist, since ofstream does not create it.
  if (argc == 3 && std::string(argv[1]) == "--write") {
    std::string dir = argv[2];
    std::ofstream(dir + "/big.docx", std::ios::binary) << Docx();
    std::ofstream(dir + "/big.xlsx", std::ios::binary) << Xlsx();
    std::ofstream(dir + "/big.eml", std::ios::binary) << Eml();
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
