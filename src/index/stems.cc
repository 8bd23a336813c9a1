#include "index/stems.h"

#include <libstemmer.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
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
  for (size_t i = 0; i < w.size(); ++i) {
    v |= static_cast<uint64_t>(static_cast<unsigned char>(w[i])) << (8 * i);
  }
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

// Eight bytes at a time, the rest in one or two loads: words are short, and a page looks up
// each of its words.
struct TextHash {
  size_t operator()(std::string_view s) const {
    const char* p = s.data();
    size_t n = s.size();
    uint64_t h = n * 0x9E3779B97F4A7C15ull;
    auto mix = [&](uint64_t v) {
      h = (h ^ v) * 0xBF58476D1CE4E5B9ull;
      h ^= h >> 31;
    };
    auto load = [](const char* at, auto v) {
      std::memcpy(&v, at, sizeof v);
      return static_cast<uint64_t>(v);
    };
    for (; n >= 8; p += 8, n -= 8) mix(load(p, uint64_t{}));
    if (n >= 4) {
      mix(load(p, uint32_t{}) | load(p + n - 4, uint32_t{}) << 32);
    } else if (n > 0) {
      auto byte = [](char c) { return static_cast<uint64_t>(static_cast<unsigned char>(c)); };
      mix(byte(p[0]) | byte(p[n / 2]) << 8 | byte(p[n - 1]) << 16);
    }
    return static_cast<size_t>(h);
  }
};

// Stems already made by this thread, per language: a page's words repeat, and so do a folder's.
// An open-addressed table of spans of one buffer holding each word and its stem, so a look-up
// is a probe or two in one array; bounded, so a long scan of many distinct words keeps its
// memory.
class StemCache {
 public:
  // Valid until the next call.
  std::string_view Stem(std::string_view word, Language language) {
    Table& t = tables_[static_cast<size_t>(language)];
    if (t.slots.empty()) t.slots.resize(kSlots);
    uint64_t hash = TextHash()(word);
    if (hash == 0) hash = 1;  // 0 marks an empty slot
    size_t i = Probe(t, word, hash);
    if (t.slots[i].hash != 0) return StemAt(t, t.slots[i]);
    if (t.entries >= kMaxEntries || t.text.size() >= kMaxText) {
      std::fill(t.slots.begin(), t.slots.end(), Slot{});
      t.text.clear();
      t.entries = 0;
      i = Probe(t, word, hash);
    }
    std::string stem = Stemmed(word, language);
    Slot& slot = t.slots[i];
    slot = Slot{hash, static_cast<uint32_t>(t.text.size()), static_cast<uint32_t>(word.size()),
                static_cast<uint32_t>(stem.size())};
    t.text += word;
    t.text += stem;
    ++t.entries;
    return StemAt(t, slot);
  }

 private:
  static constexpr size_t kMaxEntries = 1 << 15;
  static constexpr size_t kSlots = 2 * kMaxEntries;  // a power of two, at most half full
  static constexpr size_t kMaxText = 8 << 20;
  struct Slot {
    uint64_t hash = 0;
    uint32_t at = 0;  // the word in text, its stem right after it
    uint32_t word_size = 0;
    uint32_t stem_size = 0;
  };
  struct Table {
    std::vector<Slot> slots;
    std::string text;
    size_t entries = 0;
  };

  // The word's slot, or the empty one where it goes.
  static size_t Probe(const Table& t, std::string_view word, uint64_t hash) {
    for (size_t i = hash & (kSlots - 1);; i = (i + 1) & (kSlots - 1)) {
      const Slot& s = t.slots[i];
      if (s.hash == 0) return i;
      if (s.hash == hash && std::string_view(t.text).substr(s.at, s.word_size) == word) return i;
    }
  }
  static std::string_view StemAt(const Table& t, const Slot& s) {
    return std::string_view(t.text).substr(s.at + s.word_size, s.stem_size);
  }

  std::array<Table, 5> tables_;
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
