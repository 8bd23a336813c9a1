#include "ingest/pages.h"

#include <algorithm>
#include <cstring>

#include "ingest/limits.h"

namespace ostrel::ingest {
namespace {

bool Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Code points of s, counting the bytes that start one.
size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += !Continuation(c);
  return n;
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

// The bytes of the longest start of `window` that fits in kPageLines display lines, capped at
// kMaxPageBytes.
size_t Fits(std::string_view window) {
  size_t lines = 0, size = 0;
  while (size < window.size() && size < kMaxPageBytes) {
    std::string_view rest = window.substr(size);
    size_t nl = rest.find('\n');
    std::string_view text = rest.substr(0, nl);
    size_t n = CodePoints(text);
    size_t display = std::max<size_t>(1, (n + kPageColumns - 1) / kPageColumns);
    if (lines + display > kPageLines) {
      size += PrefixBytes(text, (kPageLines - lines) * kPageColumns);
      break;
    }
    lines += display;
    size += nl == std::string_view::npos ? rest.size() : nl + 1;
  }
  return std::min(size, kMaxPageBytes);
}

// Where to end a page of `rest` that holds at most `limit` bytes of it.
size_t Cut(std::string_view rest, size_t limit) {
  std::string_view head = rest.substr(0, limit);
  size_t half = limit / 2;
  if (size_t p = head.rfind("\n\n"); p != std::string_view::npos && p + 2 >= half) return p + 2;
  if (size_t p = head.rfind('\n'); p != std::string_view::npos && p + 1 >= half) return p + 1;
  size_t cut = limit;
  while (cut > 0 && cut < rest.size() && Continuation(rest[cut])) --cut;
  if (cut == 0) {
    // Nothing fits but part of one code point: take that code point whole, so paging advances.
    cut = 1;
    while (cut < rest.size() && Continuation(rest[cut])) ++cut;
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
    size_t nl = own.rfind('\n', end - 2);
    return nl == std::string_view::npos ? 0 : nl + 1;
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

// The opening fence line of a code block still open at the end of `page`, or empty.
std::string_view FenceToCarry(std::string_view page) {
  std::string_view open;
  std::pair<char, size_t> run{0, 0};
  for (size_t at = 0; at < page.size();) {
    size_t nl = page.find('\n', at);
    size_t end = nl == std::string_view::npos ? page.size() : nl + 1;
    std::string_view line = page.substr(at, end - at);
    at = end;
    auto r = FenceRun(line);
    if (r.first == 0) continue;
    if (open.empty()) {
      open = line;
      run = r;
    } else if (r.first == run.first && r.second >= run.second && OnlySpaceAfterRun(line, r.first)) {
      open = {};
    }
  }
  if (open.empty() || !open.ends_with('\n') || open.size() > kMaxCarriedHeaderBytes) return {};
  return open;
}

}  // namespace

std::vector<std::string> Pages(std::string_view text) {
  std::vector<std::string> pages;
  std::string carried, table, window;
  std::string_view rest = text;
  for (;;) {
    window.assign(carried);
    window.append(rest.substr(0, std::min(rest.size(), kMaxPageBytes)));
    size_t size = Fits(window);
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
