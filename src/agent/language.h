// The answer's language, guessed from short common words, and the fixed texts the agent writes
// into answers in each language.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace ostrel::agent {

// One of "de", "en", "es", "fr", "it", "nl", "pt", or empty when none is recognised.
std::string TextLanguage(std::string_view text);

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
