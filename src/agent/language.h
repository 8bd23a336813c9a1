// The answer's language, guessed from short common words, and the fixed texts the agent writes
// into answers in each language.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace ostrel::agent {

// One of "de", "en", "es", "fr", "it", "nl", "pt", or empty when none is recognised.
std::string TextLanguage(std::string_view text);

// The counts behind TextLanguage, for a text that grows: the language of texts added so far is
// that of the texts joined by blanks, without reading them again.
class LanguageCounts {
 public:
  // Returns the text's code points, counted as runes::Count counts them (an invalid byte as
  // one), so that a caller needing both reads the text once.
  size_t Add(std::string_view text);
  // Adds the counts of other, as if its texts were added here.
  void Add(const LanguageCounts& other);
  // The language with the highest count; of equal counts the first code; empty when none.
  std::string Language() const;

 private:
  // Per language code, in byte order.
  std::array<int, 7> counts_{};
};

// Every word that is in the common-word list of exactly one language, mapped to that language.
const std::map<std::string, std::string, std::less<>>& DistinctiveWords();

using LocalizedTexts = std::map<std::string, std::string, std::less<>>;

// The text of the language, else the English one.
const std::string& Localized(const LocalizedTexts& texts, std::string_view language);

// The answer of a turn that produced none.
const LocalizedTexts& UnavailableAnswers();
// The note of a block that cites a passage its page does not have.
const LocalizedTexts& MissingPassageNotes();

}  // namespace ostrel::agent
