// Comparable keys of names and tax identifiers: cards name one company in many ways (dots,
// capitals, with or without its legal form) and one VAT number with or without its country
// prefix and blanks.
//
//   ingest::FoldName("Rossi & Bianchi S.r.l.");              // "rossi bianchi srl"
//   ingest::FoldOrganizationName("Rossi & Bianchi S.r.l.");  // "rossi bianchi"
//   ingest::VATNumber(ingest::VATID("it 123-456"));          // "123456"
#pragma once

#include <string>
#include <string_view>

#include "ingest/card.h"

namespace ostrel::ingest {

// Dots removed, lower case, words of letters and decimal digits joined by single spaces,
// without the conjunctions "and", "e", "und", "et", "y".
std::string FoldName(std::string_view name);
// FoldName without its longest trailing legal form (one only).
std::string FoldOrganizationName(std::string_view name);
// FoldName for a party of kind "person", else FoldOrganizationName.
std::string FoldPartyName(const Party& party);
// Letters and decimal digits in upper case; empty when no digit is left.
std::string VATID(std::string_view id);
// The identifier without a two-letter country prefix (two letters then an ASCII digit).
std::string VATNumber(std::string_view id);

// The largest number of words of a known legal form.
size_t MaxLegalFormWords();
// Whether the folded words are a known legal form.
bool IsLegalForm(std::string_view folded);

}  // namespace ostrel::ingest
