#include "index/stems.h"

#include <libstemmer.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/unicode.h"
#include "base/utf8.h"

namespace ostrel::index {

namespace {

struct LanguageInfo {
  const char* algorithm;
  std::vector<std::string_view> common;
};

const std::array<LanguageInfo, 5>& Infos() {
  static const std::array<LanguageInfo, 5> infos = {{
      {"italian",
       {"il", "lo", "la", "gli", "le", "di", "del", "della", "che", "e", "per", "con", "non", "una",
        "sono", "nel", "alla"}},
      {"english",
       {"the", "of", "and", "to", "in", "is", "that", "for", "with", "on", "are", "this", "be",
        "by", "from", "not"}},
      {"german",
       {"der", "die", "das", "und", "ist", "nicht", "mit", "von", "den", "dem", "ein", "eine", "zu",
        "auf", "f\xc3\xbcr", "sich"}},
      {"french",
       {"le", "la", "les", "des", "et", "est", "une", "pour", "dans", "que", "qui", "pas", "sur",
        "avec", "du", "au"}},
      {"spanish",
       {"el", "la", "los", "las", "de", "y", "que", "en", "es", "por", "con", "una", "para", "del",
        "se", "no"}},
  }};
  return infos;
}

// A word of at most 8 bytes as one number: its bytes, zero-padded (no word byte is zero).
uint64_t Packed(std::string_view w) {
  uint64_t v = 0;
  std::memcpy(&v, w.data(), w.size());
  return v;
}

// Every marker word with the languages it marks (bit i: Infos()[i]), looked up once a word in
// a small open-addressed table of packed words: most words of a page are looked up.
struct Markers {
  static constexpr size_t kSlots = 256;
  std::array<uint64_t, kSlots> words{};  // 0: empty
  std::array<uint8_t, kSlots> languages{};
  size_t longest = 0;  // words longer than this mark nothing; no marker passes 8 bytes

  static size_t SlotOf(uint64_t packed) {
    return static_cast<size_t>((packed * 0x9E3779B97F4A7C15ull) >> 56);
  }
  uint8_t& At(uint64_t packed) {
    size_t i = SlotOf(packed);
    while (words[i] != 0 && words[i] != packed) i = (i + 1) % kSlots;
    words[i] = packed;
    return languages[i];
  }
  uint8_t Find(std::string_view w) const {
    if (w.size() > longest) return 0;
    const uint64_t packed = Packed(w);
    for (size_t i = SlotOf(packed); words[i] != 0; i = (i + 1) % kSlots) {
      if (words[i] == packed) return languages[i];
    }
    return 0;
  }
};

const Markers& MarkersOf() {
  static const Markers markers = [] {
    Markers m;
    for (size_t i = 0; i < Infos().size(); ++i) {
      for (std::string_view w : Infos()[i].common) {
        m.At(Packed(w)) |= static_cast<uint8_t>(1u << i);
        m.longest = std::max(m.longest, w.size());
      }
    }
    return m;
  }();
  return markers;
}

// A stemmer is not safe for concurrent use: one per language, each behind its own lock.
struct Stemmer {
  std::mutex mu;  // guards stemmer
  sb_stemmer* stemmer = nullptr;
};

Stemmer& StemmerOf(Language language) {
  static std::array<Stemmer, 5> stemmers;
  static std::once_flag once;
  std::call_once(once, [] {
    for (size_t i = 0; i < stemmers.size(); ++i) {
      stemmers[i].stemmer = sb_stemmer_new(Infos()[i].algorithm, "UTF_8");
    }
  });
  return stemmers[static_cast<size_t>(language)];
}

// The lower-cased words of a text, one after another in `bytes`, and views of them.
struct SplitText {
  std::string bytes;
  std::vector<std::string_view> words;
};

// ASCII is classified and lowered in place; other code points go through the Unicode tables,
// lowered before they are classified.
SplitText SplitWords(std::string_view text) {
  SplitText out;
  out.bytes.reserve(text.size());
  std::vector<std::pair<size_t, size_t>> spans;  // start and end of each word in bytes
  bool in_word = false;
  size_t start = 0;
  auto word_char = [&] {
    if (!in_word) {
      in_word = true;
      start = out.bytes.size();
    }
  };
  auto separator = [&] {
    if (in_word) {
      spans.emplace_back(start, out.bytes.size());
      in_word = false;
    }
  };
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        word_char();
        out.bytes.push_back(c);
      } else {
        separator();
      }
      ++i;
      continue;
    }
    base::DecodedRune d = base::DecodeRune(text.substr(i));
    i += d.size;
    char32_t lower = base::ToLower(d.rune);
    if (base::IsLetter(lower) || base::IsNumber(lower)) {
      word_char();
      base::AppendRune(out.bytes, lower);
    } else {
      separator();
    }
  }
  separator();
  out.words.reserve(spans.size());
  std::string_view all = out.bytes;
  for (auto [from, to] : spans) out.words.push_back(all.substr(from, to - from));
  return out;
}

template <typename Words>
std::optional<Language> LanguageOf(const Words& words) {
  const Markers& markers = MarkersOf();
  std::array<int, 5> counts{};
  for (const auto& w : words) {
    const uint8_t marks = markers.Find(w);
    if (marks == 0) continue;
    for (size_t i = 0; i < counts.size(); ++i) {
      if (marks & (1u << i)) ++counts[i];
    }
  }
  std::optional<Language> best;
  int best_count = 0;
  for (size_t i = 0; i < counts.size(); ++i) {
    if (counts[i] > best_count) {
      best_count = counts[i];
      best = kLanguages[i];
    }
  }
  return best;
}

// Eight bytes at a time: words are short, and a page looks up each of its words.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const {
    uint64_t h = s.size() * 0x9E3779B97F4A7C15ull;
    auto mix = [&](uint64_t v) {
      h = (h ^ v) * 0xBF58476D1CE4E5B9ull;
      h ^= h >> 31;
    };
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      uint64_t v;
      std::memcpy(&v, s.data() + i, 8);
      mix(v);
    }
    if (i < s.size()) mix(Packed(s.substr(i)));
    return static_cast<size_t>(h);
  }
};

// Stems already made by this thread, per language: a page's words repeat, and so do a folder's.
// Bounded, so a long scan of many distinct words keeps its memory.
class StemCache {
 public:
  std::string_view Stem(std::string_view word, Language language) {
    auto& map = maps_[static_cast<size_t>(language)];
    if (auto it = map.find(word); it != map.end()) return it->second;
    if (map.size() >= kMaxEntries) map.clear();
    return map.emplace(std::string(word), Stemmed(word, language)).first->second;
  }

 private:
  static constexpr size_t kMaxEntries = 1 << 15;
  std::array<std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>, 5> maps_;
};

}  // namespace

std::vector<std::string> Words(std::string_view text) {
  SplitText split = SplitWords(text);
  return std::vector<std::string>(split.words.begin(), split.words.end());
}

std::string Stemmed(std::string_view word, Language language) {
  Stemmer& s = StemmerOf(language);
  std::lock_guard lock(s.mu);
  if (s.stemmer == nullptr) return std::string(word);
  const sb_symbol* out = sb_stemmer_stem(s.stemmer, reinterpret_cast<const sb_symbol*>(word.data()),
                                         static_cast<int>(word.size()));
  if (out == nullptr) return std::string(word);
  return std::string(reinterpret_cast<const char*>(out),
                     static_cast<size_t>(sb_stemmer_length(s.stemmer)));
}

std::optional<Language> PageLanguage(const std::vector<std::string>& words) {
  return LanguageOf(words);
}

std::string PageStems(std::string_view text) {
  SplitText split = SplitWords(text);
  std::optional<Language> language = LanguageOf(split.words);
  if (!language) return "";
  thread_local StemCache cache;
  std::string out;
  out.reserve(split.bytes.size() + split.words.size());
  for (std::string_view w : split.words) {
    if (!out.empty()) out.push_back(' ');
    out += cache.Stem(w, *language);
  }
  return out;
}

std::vector<std::string> QueryStems(std::string_view query_word) {
  std::vector<std::string> words = Words(query_word);
  std::vector<std::string> phrases;
  if (words.empty()) return phrases;
  for (Language language : kLanguages) {
    std::string phrase;
    for (const std::string& w : words) {
      if (!phrase.empty()) phrase.push_back(' ');
      phrase += Stemmed(w, language);
    }
    if (std::find(phrases.begin(), phrases.end(), phrase) == phrases.end()) {
      phrases.push_back(std::move(phrase));
    }
  }
  return phrases;
}

}  // namespace ostrel::index
