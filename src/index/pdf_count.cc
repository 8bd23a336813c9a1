// Page counts of PDFs and minutes of recordings, read from the raw bytes.
#include <re2/re2.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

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

bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool WordByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// What a forward reading of a source meets, in order: "<<" and ">>" (a pair's second byte
// stepped over), page-tree nodes ("/Type\s*/Pages\b") and counts ("/Count\s+(\d+)"). Each
// byte is looked at a bounded number of times; the three bytes that start a token are found
// with memchr.
struct Tokens {
  std::string_view s;
  size_t at = 0;
  // The next '<', '>' and '/' at or after at, kept between calls so each is searched once.
  size_t lt = 0, gt = 0, slash = 0;
  bool found = false;

  enum Kind { kOpen, kClose, kTree, kCount, kEnd };
  struct Token {
    Kind kind = kEnd;
    size_t at = 0;
    std::string_view digits;
  };

  size_t Find(char c, size_t from) const {
    if (from >= s.size()) return s.size();
    const void* p = std::memchr(s.data() + from, c, s.size() - from);
    return p ? static_cast<size_t>(static_cast<const char*>(p) - s.data()) : s.size();
  }

  // The end of the name at i when s holds "/<name>" there, else npos.
  size_t Name(size_t i, std::string_view name) const {
    if (i >= s.size() || s[i] != '/' || s.substr(i + 1).substr(0, name.size()) != name) {
      return std::string_view::npos;
    }
    return i + 1 + name.size();
  }
  size_t SkipSpace(size_t i) const {
    while (i < s.size() && Space(s[i])) ++i;
    return i;
  }

  Token Next() {
    if (!found || lt < at) lt = Find('<', at);
    if (!found || gt < at) gt = Find('>', at);
    if (!found || slash < at) slash = Find('/', at);
    found = true;
    while (true) {
      size_t i = std::min({lt, gt, slash});
      if (i + 1 >= s.size()) {
        at = s.size();
        return {kEnd, s.size(), {}};
      }
      if (i == lt || i == gt) {
        if (s[i + 1] == s[i]) {
          at = i + 2;
          return {s[i] == '<' ? kOpen : kClose, i, {}};
        }
        (i == lt ? lt : gt) = Find(s[i], i + 1);
        continue;
      }
      if (size_t e = Name(i, "Type"); e != std::string_view::npos) {
        size_t p = SkipSpace(e);
        if (size_t end = Name(p, "Pages"); p < s.size() && s[p] == '/' &&
                                           end != std::string_view::npos &&
                                           (end == s.size() || !WordByte(s[end]))) {
          at = end;
          return {kTree, i, {}};
        }
      } else if (size_t e = Name(i, "Count"); e != std::string_view::npos) {
        size_t p = SkipSpace(e);
        size_t d = p;
        while (d < s.size() && s[d] >= '0' && s[d] <= '9') ++d;
        if (p > e && d > p) {
          at = d;
          return {kCount, i, s.substr(p, d - p)};
        }
      }
      slash = Find('/', i + 1);
    }
  }
};

// Raises pages to every count of each dictionary that holds a page-tree node, its nested
// dictionaries included, in one pass however the dictionaries nest.
void CountTrees(std::string_view source, int& pages) {
  struct Open {
    int count = 0;
    bool tree = false;
  };
  std::vector<Open> open;
  // A node outside any dictionary takes every count of the source.
  Open outside;
  auto close = [&]() {
    Open done = open.back();
    open.pop_back();
    if (done.tree) pages = std::max(pages, done.count);
    Open& parent = open.empty() ? outside : open.back();
    parent.count = std::max(parent.count, done.count);
  };
  Tokens tokens{source};
  for (Tokens::Token t = tokens.Next(); t.kind != Tokens::kEnd; t = tokens.Next()) {
    Open& top = open.empty() ? outside : open.back();
    switch (t.kind) {
      case Tokens::kOpen:
        open.emplace_back();
        break;
      case Tokens::kClose:
        if (!open.empty()) close();
        break;
      case Tokens::kTree:
        top.tree = true;
        break;
      case Tokens::kCount: {
        int n = 0;
        const char* end = t.digits.data() + t.digits.size();
        auto [last, ec] = std::from_chars(t.digits.data(), end, n);
        if (ec == std::errc() && last == end) top.count = std::max(top.count, n);
        break;
      }
      case Tokens::kEnd:
        break;
    }
  }
  while (!open.empty()) close();
  if (outside.tree) pages = std::max(pages, outside.count);
}

uint32_t Be32(std::string_view d, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(d[at])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(d[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(d[at + 2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(d[at + 3]));
}

}  // namespace

std::string_view DictionaryAround(std::string_view source, size_t position) {
  std::vector<size_t> open;
  Tokens tokens{source};
  Tokens::Token t = tokens.Next();
  for (; t.kind != Tokens::kEnd && t.at < position; t = tokens.Next()) {
    if (t.kind == Tokens::kOpen) open.push_back(t.at);
    if (t.kind == Tokens::kClose && !open.empty()) open.pop_back();
  }
  if (open.empty()) return source;
  const size_t start = open.back();
  for (size_t depth = 0; t.kind != Tokens::kEnd; t = tokens.Next()) {
    if (t.kind == Tokens::kOpen) depth++;
    if (t.kind != Tokens::kClose) continue;
    if (depth == 0) return source.substr(start, t.at + 2 - start);
    depth--;
  }
  return source.substr(start);
}

int PdfPageCount(std::string_view data) {
  int pages = 0;
  CountTrees(data, pages);
  re2::StringPiece input(data.data(), data.size());
  re2::StringPiece match;
  size_t pos = 0;
  // Many small streams that each inflate to the most would make a short file long work.
  size_t budget = kMaxObjectStreamsBytes;
  while (pos <= data.size() && budget > 0 &&
         ObjectStreamPattern().Match(input, pos, data.size(), RE2::UNANCHORED, &match, 1)) {
    size_t after = static_cast<size_t>(match.data() - data.data()) + match.size();
    std::string inflated = Inflate(data.substr(after), std::min(kMaxObjectStreamBytes, budget));
    budget -= inflated.size();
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
  // A header may claim any length: past what an int holds it counts as the most.
  double minutes = (seconds + 59) / 60;
  if (!(minutes < static_cast<double>(std::numeric_limits<int>::max()))) {
    return std::numeric_limits<int>::max();
  }
  return std::max(static_cast<int>(minutes), 1);
}

}  // namespace ostrel::index
