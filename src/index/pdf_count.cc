// Page counts of PDFs and minutes of recordings, read from the raw bytes.
#include <re2/re2.h>
#include <zlib.h>

#include <charconv>
#include <memory>

#include "index/estimate.h"

namespace ostrel::index {

namespace {

RE2::Options BytesOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

const RE2& ObjectStreamPattern() {
  static const RE2 re(R"((?s)<<([^>]*?/ObjStm[^>]*?)>>\s*stream\r?\n)", BytesOptions());
  return re;
}
const RE2& PageTreePattern() {
  static const RE2 re(R"(/Type\s*/Pages\b)", BytesOptions());
  return re;
}
const RE2& CountPattern() {
  static const RE2 re(R"(/Count\s+(\d+))", BytesOptions());
  return re;
}

// At most limit bytes of the zlib stream at the start of data; what came before a break.
std::string Inflate(std::string_view data, size_t limit) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return "";
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(std::min<size_t>(data.size(), UINT32_MAX));
  char buf[1 << 15];
  while (out.size() < limit) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    int rc = inflate(&z, Z_NO_FLUSH);
    size_t got = sizeof buf - z.avail_out;
    out.append(buf, std::min(got, limit - out.size()));
    if (rc != Z_OK) break;
  }
  inflateEnd(&z);
  return out;
}

void CountTrees(std::string_view source, int& pages) {
  re2::StringPiece input(source.data(), source.size());
  re2::StringPiece match;
  size_t pos = 0;
  while (pos <= source.size() &&
         PageTreePattern().Match(input, pos, source.size(), RE2::UNANCHORED, &match, 1)) {
    size_t start = static_cast<size_t>(match.data() - source.data());
    std::string_view dict = DictionaryAround(source, start);
    re2::StringPiece d(dict.data(), dict.size());
    re2::StringPiece group;
    while (RE2::FindAndConsume(&d, CountPattern(), &group)) {
      int n = 0;
      auto [end, ec] = std::from_chars(group.data(), group.data() + group.size(), n);
      if (ec == std::errc() && end == group.data() + group.size() && n > pages) pages = n;
    }
    pos = start + std::max<size_t>(match.size(), 1);
  }
}

uint32_t Be32(std::string_view d, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(d[at])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(d[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(d[at + 2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(d[at + 3]));
}

}  // namespace

std::string_view DictionaryAround(std::string_view source, size_t position) {
  size_t start = 0;
  if (position >= 2) {
    int depth = 0;
    for (ptrdiff_t i = static_cast<ptrdiff_t>(position) - 2; i >= 0; --i) {
      std::string_view two = source.substr(static_cast<size_t>(i), 2);
      if (two == ">>") {
        depth++;
        --i;
      } else if (two == "<<") {
        depth--;
        start = static_cast<size_t>(i);
        --i;
        if (depth < 0) break;
      }
    }
  }
  size_t end = source.size();
  bool marked = false;
  int depth = 0;
  for (size_t i = position; i + 2 <= source.size(); ++i) {
    std::string_view two = source.substr(i, 2);
    if (two == "<<") {
      depth++;
      ++i;
    } else if (two == ">>") {
      depth--;
      end = i + 2;
      marked = true;
      ++i;
      if (depth < 0) break;
    }
  }
  if (!marked) end = source.size();
  if (end < start) end = start;
  return source.substr(start, end - start);
}

int PdfPageCount(std::string_view data) {
  int pages = 0;
  CountTrees(data, pages);
  re2::StringPiece input(data.data(), data.size());
  re2::StringPiece match;
  size_t pos = 0;
  while (pos <= data.size() &&
         ObjectStreamPattern().Match(input, pos, data.size(), RE2::UNANCHORED, &match, 1)) {
    size_t after = static_cast<size_t>(match.data() - data.data()) + match.size();
    std::string inflated = Inflate(data.substr(after), kMaxObjectStreamBytes);
    if (!inflated.empty()) CountTrees(inflated, pages);
    pos = after;
  }
  return pages == 0 ? 1 : pages;
}

double MovieSeconds(std::string_view data) {
  size_t at = data.find("mvhd");
  if (at == std::string_view::npos || data.size() - at < 32) return 0;
  std::string_view body = data.substr(at + 4);
  uint64_t scale = 0;
  uint64_t duration = 0;
  if (static_cast<unsigned char>(body[0]) == 1) {
    if (body.size() < 32) return 0;
    scale = Be32(body, 20);
    duration = static_cast<uint64_t>(Be32(body, 24)) << 32 | Be32(body, 28);
  } else {
    scale = Be32(body, 12);
    duration = Be32(body, 16);
  }
  if (scale == 0) return 0;
  return static_cast<double>(duration) / static_cast<double>(scale);
}

int AudioMinutes(std::string_view extension, std::string_view data) {
  double seconds = 0;
  if (extension == ".m4a") {
    seconds = MovieSeconds(data);
  } else if (extension == ".wav" && data.size() >= 44) {
    uint32_t rate = static_cast<uint32_t>(static_cast<unsigned char>(data[28])) |
                    static_cast<uint32_t>(static_cast<unsigned char>(data[29])) << 8 |
                    static_cast<uint32_t>(static_cast<unsigned char>(data[30])) << 16 |
                    static_cast<uint32_t>(static_cast<unsigned char>(data[31])) << 24;
    if (rate != 0) seconds = static_cast<double>(data.size() - 44) / rate;
  }
  if (seconds <= 0) seconds = static_cast<double>(data.size()) / 16'000;
  int minutes = static_cast<int>((seconds + 59) / 60);
  return std::max(minutes, 1);
}

}  // namespace ostrel::index
