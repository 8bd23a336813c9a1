#include "ingest/pages.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "ingest/limits.h"

namespace ostrel::ingest {
namespace {

bool Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Code points of s, counting the bytes that start one (eight at a time).
size_t CodePoints(std::string_view s) {
  size_t continuations = 0, i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    // A continuation byte has its top bit set and the next one clear.
    uint64_t flags = (w & ~(w << 1) & 0x8080808080808080ull) >> 7;  // one bit a byte
    continuations += (flags * 0x0101010101010101ull) >> 56;
  }
  for (; i < s.size(); ++i) continuations += Continuation(s[i]);
  return s.size() - continuations;
}

// The bytes of the first k code points of s (all of s when it has no more).
size_t PrefixBytes(std::string_view s, size_t k) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (!Continuation(s[i])) {
      if (k == 0) return i;
      --k;
    }
  }
  return s.size();
}

// The bytes of the longest start of `head` followed by `tail` that fits in kPageLines display
// lines, capped at kMaxPageBytes. `head` (a carried header) is empty or ends with "\n", so no
// line spans both.
size_t Fits(std::string_view head, std::string_view tail) {
  size_t lines = 0, size = 0;
  for (std::string_view piece : {head, tail}) {
    for (size_t at = 0; at < piece.size() && size < kMaxPageBytes;) {
      std::string_view rest = piece.substr(at);
      size_t nl = rest.find('\n');
      std::string_view text = rest.substr(0, nl);
      // A line of at most 90 bytes has at most 90 code points: one display line.
      size_t n = text.size() <= kPageColumns ? text.size() : CodePoints(text);
      size_t display = std::max<size_t>(1, (n + kPageColumns - 1) / kPageColumns);
      if (lines + display > kPageLines) {
        size += PrefixBytes(text, (kPageLines - lines) * kPageColumns);
        return std::min(size, kMaxPageBytes);
      }
      lines += display;
      size_t used = nl == std::string_view::npos ? rest.size() : nl + 1;
      size += used;
      at += used;
    }
  }
  return std::min(size, kMaxPageBytes);
}

// Where to end a page of `rest` that holds at most `limit` bytes of it.
size_t Cut(std::string_view rest, size_t limit) {
  size_t half = limit / 2;
  // Only line ends from the second half count; memrchr finds them from the back.
  size_t from = half >= 2 ? half - 2 : 0;
  const char* base = rest.data();
  const char* last_nl = nullptr;
  for (const char* end = base + limit; end > base + from;) {
    auto* nl = static_cast<const char*>(memrchr(base + from, '\n', end - (base + from)));
    if (nl == nullptr) break;
    if (last_nl == nullptr) last_nl = nl;
    if (nl > base + from && nl[-1] == '\n') {
      size_t p = nl - 1 - base;  // the pair's first "\n"
      if (p + 2 >= half) return p + 2;
      break;
    }
    end = nl;
  }
  if (last_nl != nullptr && static_cast<size_t>(last_nl - base) + 1 >= half) {
    return last_nl - base + 1;
  }
  // A code point has at most 3 continuation bytes; text that is not UTF-8 is cut no further back.
  size_t cut = limit;
  size_t floor = limit > 3 ? limit - 3 : 0;
  while (cut > floor && cut < rest.size() && Continuation(rest[cut])) --cut;
  if (cut == 0) {
    // Nothing fits but part of one code point: take that code point whole, so paging advances.
    cut = 1;
    while (cut < rest.size() && cut < 4 && Continuation(rest[cut])) ++cut;
  }
  return cut;
}

bool DelimiterRow(std::string_view line) {
  if (line.find('-') == std::string_view::npos) return false;
  return line.find_first_not_of("|-: \t\n") == std::string_view::npos;
}

// The table header to carry past a cut between `own` (the page's text without its carried
// header) and `next`, or empty.
std::string_view NextTableHeader(std::string_view own, std::string_view next,
                                 std::string_view current) {
  if (!own.ends_with("|\n") || !next.starts_with("|")) return {};
  // The table block: the last line and the run of lines before it that begin with "|". Every
  // line of `own` ends with "\n".
  auto line_start = [&](size_t end) -> size_t {  // the start of the line ending at `end`
    if (end < 2) return 0;
    auto* nl = static_cast<const char*>(memrchr(own.data(), '\n', end - 1));
    return nl == nullptr ? 0 : nl - own.data() + 1;
  };
  size_t block = line_start(own.size());
  while (block > 0) {
    size_t start = line_start(block);
    if (own[start] != '|') break;
    block = start;
  }
  std::string_view header;
  std::string_view lines = own.substr(block);
  size_t first_end = lines.find('\n') + 1;
  size_t prev_start = 0;
  for (size_t at = first_end; at < lines.size();) {
    size_t end = lines.find('\n', at) + 1;
    if (DelimiterRow(lines.substr(at, end - at))) {
      header = lines.substr(prev_start, end - prev_start);
      break;
    }
    prev_start = at;
    at = end;
  }
  if (header.empty()) header = current;
  if (header.size() > kMaxCarriedHeaderBytes) return {};
  return header;
}

// The fence character and run length that open or close a code block, or {0, 0}.
std::pair<char, size_t> FenceRun(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  if (i > 3 || i == line.size()) return {0, 0};
  char c = line[i];
  if (c != '`' && c != '~') return {0, 0};
  size_t n = 0;
  while (i + n < line.size() && line[i + n] == c) ++n;
  if (n < 3) return {0, 0};
  return {c, n};
}

bool OnlySpaceAfterRun(std::string_view line, char c) {
  size_t i = line.find_first_not_of(' ');
  i = line.find_first_not_of(c, i);
  return i == std::string_view::npos ||
         line.find_first_not_of(" \t\n\r\v\f", i) == std::string_view::npos;
}

// The opening fence line of a code block still open at the end of `page`, or empty. Only
// lines that begin (after at most three blanks) with a fence character can open or close a
// block, so the walk goes from one fence character to the next instead of line by line.
std::string_view FenceToCarry(std::string_view page) {
  const char* base = page.data();
  const char* end = base + page.size();
  auto next = [&](char c, const char* from) {
    return from < end ? static_cast<const char*>(std::memchr(from, c, end - from)) : nullptr;
  };
  const char* tick = next('`', base);
  const char* tilde = next('~', base);
  std::string_view open;
  std::pair<char, size_t> run{0, 0};
  while (tick != nullptr || tilde != nullptr) {
    const char* at = tick == nullptr ? tilde : tilde == nullptr ? tick : std::min(tick, tilde);
    const char* nl = static_cast<const char*>(memrchr(base, '\n', at - base));
    const char* start = nl == nullptr ? base : nl + 1;
    const char* line_nl = static_cast<const char*>(std::memchr(at, '\n', end - at));
    const char* line_end = line_nl == nullptr ? end : line_nl + 1;
    if (at - start <= 3 && std::all_of(start, at, [](char c) { return c == ' '; })) {
      std::string_view line(start, line_end - start);
      auto r = FenceRun(line);
      if (r.first != 0) {
        if (open.empty()) {
          open = line;
          run = r;
        } else if (r.first == run.first && r.second >= run.second &&
                   OnlySpaceAfterRun(line, r.first)) {
          open = {};
        }
      }
    }
    // On to the next line; a character found within this one is no line's first.
    if (tick != nullptr && tick < line_end) tick = next('`', line_end);
    if (tilde != nullptr && tilde < line_end) tilde = next('~', line_end);
  }
  if (open.empty() || !open.ends_with('\n') || open.size() > kMaxCarriedHeaderBytes) return {};
  return open;
}

}  // namespace

std::vector<std::string> Pages(std::string_view text) {
  std::vector<std::string> pages;
  std::string carried, table;
  std::string_view rest = text;
  for (;;) {
    size_t size = Fits(carried, rest.substr(0, std::min(rest.size(), kMaxPageBytes)));
    size_t limit = size > carried.size() ? size - carried.size() : 0;
    std::string page = carried;
    if (limit >= rest.size()) {
      page.append(rest);
      pages.push_back(std::move(page));
      return pages;
    }
    size_t cut = Cut(rest, limit);
    std::string_view own = rest.substr(0, cut);
    page.append(own);
    rest.remove_prefix(cut);
    std::string_view fence = FenceToCarry(page);
    if (!fence.empty()) {
      carried.assign(fence);
      table.clear();
    } else {
      std::string next(NextTableHeader(own, rest, table));
      carried = next;
      table = std::move(next);
    }
    pages.push_back(std::move(page));
  }
}

}  // namespace ostrel::ingest
