/*
 * Fills a GroundingChecks with small callbacks that work on bytes and regular expressions. The
 * helpers lean on each other: Decimal decides what a separator means, the notation vote and the
 * decimals check both rest on it, and IsNumber leaves out whatever IsFullDate accepts. Between
 * calls the callbacks keep nothing but their compiled patterns.
 */
#include "agent/checks_fixture_test.h"

#include <re2/re2.h>

#include <string>
#include <vector>

namespace ostrel::agent::testing {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsWord(char c) {
  // Every byte of a multi-byte UTF-8 character counts as a word character, so no decoding is
  // needed: 5 is not whole in ü5.
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool IsJoiner(char c) { return c == '.' || c == ',' || c == '/' || c == '\''; }

bool ContainsWhole(std::string_view text, std::string_view value) {
  for (size_t at = text.find(value); at != std::string_view::npos; at = text.find(value, at + 1)) {
    std::string_view before = text.substr(0, at);
    std::string_view after = text.substr(at + value.size());
    // A separator continues a number only with a digit on its far side: 1,250 is whole in "1,250."
    // but not in 1,250.75.
    bool cb = !before.empty() &&
              (IsWord(before.back()) || (IsJoiner(before.back()) && before.size() > 1 &&
                                         IsDigit(before[before.size() - 2])));
    bool ca = !after.empty() &&
              (IsWord(after[0]) || (IsJoiner(after[0]) && after.size() > 1 && IsDigit(after[1])));
    if (!cb && !ca) return true;
  }
  return false;
}

std::string Decimal(std::string_view n) {
  size_t dot = n.rfind('.'), comma = n.rfind(',');
  // With both separators present the later one marks the decimals: 1.234,50 gives a comma.
  if (dot != std::string_view::npos && comma != std::string_view::npos) {
    return dot > comma ? "." : ",";
  }
  char sep = dot != std::string_view::npos ? '.' : comma != std::string_view::npos ? ',' : 0;
  if (sep == 0) return "";
  size_t at = n.find(sep);
  if (n.find(sep, at + 1) != std::string_view::npos) return "";
  // A lone separator before three digits reads as grouping, so 1.250 gives nothing, while 1.25 and
  // 0.125 give a point.
  if (n.size() - at - 1 != 3 || n.substr(0, at) == "0") return std::string(1, sep);
  return "";
}

bool IsFullDate(std::string_view v) {
  static const RE2 re(R"(^\d{1,4}[./-]\d{1,2}[./-]\d{1,4}$)");
  return RE2::FullMatch(re2::StringPiece(v.data(), v.size()), re);
}

bool IsNumber(std::string_view v) {
  static const RE2 re(R"(^[-+]?[\d.,']+%?$)");
  return RE2::FullMatch(re2::StringPiece(v.data(), v.size()), re) && !IsFullDate(v);
}

std::string Swapped(std::string_view v) {
  std::string out(v);
  for (char& c : out) c = c == '.' ? ',' : c == ',' ? '.' : c;
  return out;
}

}  // namespace

GroundingChecks TestChecks() {
  GroundingChecks c;
  c.plain_value = [](std::string_view t) {
    std::string s(t);
    RE2::GlobalReplace(&s, R"(\*\*|`|€|\$|£)", "");
    // Runs after the marks are gone, so the blanks left around a removed sign merge too.
    RE2::GlobalReplace(&s, R"(\s+)", " ");
    size_t b = s.find_first_not_of(' '), e = s.find_last_not_of(' ');
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
  };
  // The words are views into the caller's text and must not outlive it.
  c.value_words = [](std::string_view t) {
    static const RE2 re(R"(([^\s|*()\[\]{}«»“”<>"]+))");
    std::vector<std::string_view> out;
    re2::StringPiece in(t.data(), t.size()), w;
    while (RE2::FindAndConsume(&in, re, &w)) out.emplace_back(w.data(), w.size());
    return out;
  };
  c.number_notation = [](std::string_view t) {
    static const RE2 re(R"((\d[\d.,]*\d))");
    int points = 0, commas = 0;
    re2::StringPiece in(t.data(), t.size()), n;
    while (RE2::FindAndConsume(&in, re, &n)) {
      std::string d = Decimal(std::string_view(n.data(), n.size()));
      points += d == ".";
      commas += d == ",";
    }
    // A tie, or no number with a clear decimal separator, gives no notation.
    return points > commas ? std::string(".") : commas > points ? std::string(",") : std::string();
  };
  c.is_number = IsNumber;
  c.is_full_date = IsFullDate;
  c.has_decimals = [](std::string_view v) {
    // The percent sign goes first: in 1.25% it would make three characters after the point, which
    // Decimal takes for a group.
    std::string_view core = v.ends_with('%') ? v.substr(0, v.size() - 1) : v;
    return IsNumber(v) && !Decimal(core).empty();
  };
  c.is_identifier = [](std::string_view v) {
    bool digit = false;
    for (char ch : v) {
      if (IsDigit(ch)) digit = true;
      if (ch == ' ') return false;
    }
    return digit && !IsNumber(v) && !IsFullDate(v);
  };
  c.digits = [](std::string_view v) {
    size_t n = 0;
    for (char ch : v) n += IsDigit(ch);
    return n;
  };
  c.contains_whole = ContainsWhole;
  // The lambda holds its own copy of has_decimals, because the local c ends with this function.
  c.contains_value = [has = c.has_decimals](std::string_view t, std::string_view v, bool conv) {
    if (ContainsWhole(t, v)) return true;
    if (has(v) || (conv && IsNumber(v))) return ContainsWhole(t, Swapped(v));
    return false;
  };
  return c;
}

}  // namespace ostrel::agent::testing
