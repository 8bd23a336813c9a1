/*
 * Tests one card against the filter's parts in turn: party, words, deadlines. Each part in use
 * must pass, and the first that fails ends the test.
 */
#include "ingest/card_filter.h"

#include "base/unicode.h"
#include "base/utf8.h"
#include "ingest/fold.h"
#include "runes/runes.h"

namespace ostrel::ingest {
namespace {

// Role and name must fit the same party, not two different ones.
bool PartyMatches(const CardFilter& f, const Party& party) {
  if (!f.party_role.empty() && f.party_role != party.role) return false;
  // Folded with the candidate's own kind, because folding treats organizations and persons
  // differently.
  std::string wanted = FoldPartyName(Party{.name = f.party, .kind = party.kind});
  // An empty text would be found in every name, hence the check.
  if (!wanted.empty() && FoldPartyName(party).find(wanted) != std::string::npos) return true;
  std::string number = VATNumber(VATID(f.party));
  return !number.empty() && VATNumber(VATID(party.vat_id)).find(number) != std::string::npos;
}

}  // namespace

bool CardFilter::Matches(const Card& card, std::string_view name) const {
  if (!runes::TrimSpace(party).empty()) {
    bool any = false;
    for (const Party& p : card.parties) any = any || PartyMatches(*this, p);
    if (!any) return false;
  }
  std::string searched = base::ToLowerText(card.title + " " + std::string(name));
  std::string words = base::ToLowerText(text);
  std::string word;
  // An empty word passes, so leading or repeated blanks do no harm.
  auto found = [&] { return word.empty() || searched.find(word) != std::string::npos; };
  for (std::string_view s = words; !s.empty();) {
    auto d = base::DecodeRune(s);
    if (base::IsSpace(d.rune)) {
      if (!found()) return false;
      word.clear();
    } else {
      word.append(s.substr(0, d.size));
    }
    s.remove_prefix(d.size);
  }
  // The last word has no blank after it to trigger the test.
  if (!found()) return false;
  if (deadline_from.empty() && deadline_to.empty()) return true;
  for (const Deadline& d : card.deadlines) {
    // Days written YYYY-MM-DD sort as text in calendar order.
    if ((deadline_from.empty() || d.date >= deadline_from) &&
        (deadline_to.empty() || d.date <= deadline_to)) {
      return true;
    }
  }
  return false;
}

}  // namespace ostrel::ingest
