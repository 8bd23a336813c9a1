// The workbook reader on sheets of any shape: the input is a sheet's XML, then optionally a NUL
// byte and the shared strings' XML, stored in a workbook of one sheet. Reading it fails cleanly
// or gives tables within the text limit, with every sheet row and string read as text.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz.h"
#include "ingest/limits.h"
#include "ingest/xlsx.h"

namespace {

void Put(std::string& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>(v >> (8 * i));
}

// A zip archive of the entries, stored without compression.
std::string Stored(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out, directory;
  for (const auto& [name, data] : entries) {
    uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    uint32_t offset = static_cast<uint32_t>(out.size());
    auto common = [&](std::string& h) {
      Put(h, 20, 2);  // version needed
      Put(h, 0, 2);   // flags
      Put(h, 0, 2);   // stored
      Put(h, 0, 4);   // time and date
      Put(h, crc, 4);
      Put(h, static_cast<uint32_t>(data.size()), 4);
      Put(h, static_cast<uint32_t>(data.size()), 4);
      Put(h, static_cast<uint32_t>(name.size()), 2);
      Put(h, 0, 2);  // extra
    };
    Put(out, 0x04034b50, 4);
    common(out);
    out += name;
    out += data;
    Put(directory, 0x02014b50, 4);
    Put(directory, 20, 2);  // version made by
    common(directory);
    Put(directory, 0, 2);  // comment
    Put(directory, 0, 2);  // disk
    Put(directory, 0, 2);  // internal attributes
    Put(directory, 0, 4);  // external attributes
    Put(directory, offset, 4);
    directory += name;
  }
  uint32_t at = static_cast<uint32_t>(out.size());
  out += directory;
  Put(out, 0x06054b50, 4);
  Put(out, 0, 4);
  Put(out, static_cast<uint32_t>(entries.size()), 2);
  Put(out, static_cast<uint32_t>(entries.size()), 2);
  Put(out, static_cast<uint32_t>(directory.size()), 4);
  Put(out, at, 4);
  Put(out, 0, 2);
  return out;
}

}  // namespace

OSTREL_FUZZ_TARGET(xlsx, data, size) {
  using namespace ostrel;
  std::string_view input = fuzz::Text(data, size);
  size_t nul = input.find('\0');
  std::string sheet(input.substr(0, nul));
  std::string strings = nul == std::string_view::npos ? "" : std::string(input.substr(nul + 1));
  std::vector<std::pair<std::string, std::string>> entries = {
      {"xl/workbook.xml",
       "<workbook xmlns:r=\"r\"><sheets><sheet name=\"S\" r:id=\"rId1\"/></sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/>"
       "</Relationships>"},
      {"xl/worksheets/sheet1.xml", sheet},
  };
  if (!strings.empty()) entries.push_back({"xl/sharedStrings.xml", strings});
  std::string xlsx = Stored(entries);
  auto tables = ingest::WorkbookTables(xlsx);
  if (tables && tables->size() > ingest::kMaxTextBytes) std::abort();
  if (!tables && !tables.error().Is(ingest::kErrTooLong) &&
      !tables.error().Is(ingest::kErrUnreadable)) {
    std::abort();
  }
}
