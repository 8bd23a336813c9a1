/*
 * Turns names and tax identifiers into keys that can be compared for equality. Names are split
 * into folded words, and organization names then lose the longest run of trailing words found in a
 * table of legal forms built into the program. That table is parsed once, on first use, and shared
 * by the later lookups. Identifiers take two steps: VATID reduces the raw text, and VATNumber
 * works on that result, since it skips no blanks itself.
 */
#include "ingest/fold.h"

#include <set>
#include <vector>

#include "base/unicode.h"
#include "base/utf8.h"
#include "runes/runes.h"

namespace ostrel::ingest {

extern const unsigned char kLegalFormsFile[];
extern const size_t kLegalFormsFileSize;

namespace {

struct LegalForms {
  std::set<std::string, std::less<>> members;
  size_t max_words = 0;
};

// The table is built on the first call and never freed, so references to it hold until the program
// ends.
const LegalForms& Forms() {
  static const LegalForms* forms = [] {
    auto* f = new LegalForms;
    std::string_view file(reinterpret_cast<const char*>(kLegalFormsFile), kLegalFormsFileSize);
    while (!file.empty()) {
      size_t nl = file.find('\n');
      std::string_view line = runes::TrimSpace(file.substr(0, nl));
      file.remove_prefix(nl == std::string_view::npos ? file.size() : nl + 1);
      if (line.empty() || line[0] == '#') continue;
      // Lines are stored as written, so a form is found only if the file spells it as FoldedWords
      // would: "srl", not "S.r.l.".
      f->members.emplace(line);
      size_t words = 1;
      for (char c : line) words += c == ' ';
      f->max_words = std::max(f->max_words, words);
    }
    return f;
  }();
  return *forms;
}

bool Conjunction(std::string_view w) {
  return w == "and" || w == "e" || w == "und" || w == "et" || w == "y";
}

std::vector<std::string> FoldedWords(std::string_view name) {
  // Dots go before the split, so "S.r.l." becomes the one word "srl" and not three.
  std::string no_dots;
  for (char c : name) {
    if (c != '.') no_dots.push_back(c);
  }
  std::string lower = base::ToLowerText(no_dots);
  std::vector<std::string> words;
  std::string word;
  auto flush = [&] {
    if (!word.empty() && !Conjunction(word)) words.push_back(word);
    word.clear();
  };
  for (std::string_view s = lower; !s.empty();) {
    auto d = base::DecodeRune(s);
    if (base::IsLetter(d.rune) || base::IsDigit(d.rune)) {
      word.append(s.substr(0, d.size));
    } else {
      flush();
    }
    s.remove_prefix(d.size);
  }
  flush();
  return words;
}

std::string Join(const std::vector<std::string>& words, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

bool AsciiDigit(char c) { return c >= '0' && c <= '9'; }

// A byte read as an ISO 8859-1 character that is a letter.
bool Latin1Letter(char c) { return base::IsLetter(static_cast<unsigned char>(c)); }

}  // namespace

size_t MaxLegalFormWords() { return Forms().max_words; }

bool IsLegalForm(std::string_view folded) { return Forms().members.contains(folded); }

std::string FoldName(std::string_view name) {
  auto words = FoldedWords(name);
  return Join(words, 0, words.size());
}

std::string FoldOrganizationName(std::string_view name) {
  auto words = FoldedWords(name);
  // Longest run first, so "alfa beta ag co kgaa" loses three words at n = 3. With no words n
  // starts at 0 and the loop is skipped.
  for (size_t n = std::min(words.size(), MaxLegalFormWords()); n >= 1; --n) {
    if (IsLegalForm(Join(words, words.size() - n, words.size()))) {
      return Join(words, 0, words.size() - n);
    }
  }
  return Join(words, 0, words.size());
}

std::string FoldPartyName(const Party& party) {
  return party.kind == "person" ? FoldName(party.name) : FoldOrganizationName(party.name);
}

std::string VATID(std::string_view id) {
  std::string kept;
  bool digit = false;
  for (std::string_view s = id; !s.empty();) {
    auto d = base::DecodeRune(s);
    if (base::IsLetter(d.rune) || base::IsDigit(d.rune)) {
      digit = digit || base::IsDigit(d.rune);
      base::AppendRune(kept, d.rune);
    }
    s.remove_prefix(d.size);
  }
  if (!digit) return {};
  return base::ToUpperText(kept);
}

std::string VATNumber(std::string_view id) {
  // The size check must come first because id[2] is read. "IT01234567890" loses "IT";
  // "CHE123456789" stays whole, as its third character is a letter.
  if (id.size() > 2 && Latin1Letter(id[0]) && Latin1Letter(id[1]) && AsciiDigit(id[2])) {
    return std::string(id.substr(2));
  }
  return std::string(id);
}

}  // namespace ostrel::ingest
