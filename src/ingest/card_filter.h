// The parts of a question about documents that the stored card columns do not answer: a party
// named loosely or by its tax identifier, its role, words of the title or file name, and a
// range of deadline days.
//
//   ingest::CardFilter f{.party = "Rossi Srl", .party_role = "supplier"};
//   if (f.Matches(card, file_name)) ...
#pragma once

#include <string>
#include <string_view>

#include "ingest/card.h"

namespace ostrel::ingest {

// Each text empty when that part is not used.
struct CardFilter {
  std::string party;                       // a party's name or tax identifier as the user wrote it
  std::string party_role;                  // one of kPartyRoles; applied only with a party
  std::string text;                        // words that must occur in the title or the file name
  std::string deadline_from, deadline_to;  // YYYY-MM-DD, both ends included

  bool Matches(const Card& card, std::string_view name) const;
};

}  // namespace ostrel::ingest
