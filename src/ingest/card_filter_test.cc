/*
 * Runs a table of filters against two cards, one with parties and deadlines and one with only a
 * title. Each row sets one part of the filter, or a party with a role, so a failure points to that
 * part.
 */
#include "ingest/card_filter.h"

#include <gtest/gtest.h>

namespace ostrel::ingest {
namespace {

TEST(CardFilter, Matches) {
  Card rossi{.title = "Offerta commerciale",
             .parties = {{.name = "Rossi S.r.l.",
                          .kind = "organization",
                          .role = "customer",
                          .vat_id = "01234567890"},
                         {.name = "Mario Rossi", .kind = "person", .role = "signatory"}},
             .deadlines = {{"a", "2023-12-15", 0}, {"b", "2024-01-31", 0}}};
  // With no deadlines, this card fails any deadline range, even one reaching to 2030, yet passes
  // the empty filter.
  Card bare{.title = "Nota"};
  struct Case {
    CardFilter filter;
    const Card* card;
    std::string_view name;
    bool want;
  };
  // "offerta 2024" passes with one word in the title and the other in the file name. The deadlines
  // are 2023-12-15 and 2024-01-31: an end on 2023-12-15 still includes the first, and one a day
  // earlier finds none.
  const Case cases[] = {
      {{.party = "Rossi Srl"}, &rossi, "x.pdf", true},
      {{.party = "Mario"}, &rossi, "x.pdf", true},
      {{.party = "IT 01234567890"}, &rossi, "x.pdf", true},
      {{.party = "Bianchi"}, &rossi, "x.pdf", false},
      {{.party = "Rossi", .party_role = "supplier"}, &rossi, "x.pdf", false},
      {{.party = "Rossi", .party_role = "customer"}, &rossi, "x.pdf", true},
      {{.party = "  ", .party_role = "supplier"}, &rossi, "x.pdf", true},
      {{.party_role = "supplier"}, &bare, "x.pdf", true},
      // Against a person the legal form stays in the wanted name.
      {{.party = "Mario Rossi Srl"}, &rossi, "x.pdf", false},
      {{.text = "offerta 2024"}, &rossi, "2024-offerta.pdf", true},
      {{.text = "OFFERTA\t2024"}, &rossi, "2024.pdf", true},
      {{.text = "offerta contratto"}, &rossi, "2024.pdf", false},
      {{.deadline_from = "2024-01-01", .deadline_to = "2024-01-31"}, &rossi, "x", true},
      {{.deadline_from = "2024-02-01"}, &rossi, "x", false},
      {{.deadline_to = "2023-12-15"}, &rossi, "x", true},
      {{.deadline_to = "2023-12-14"}, &rossi, "x", false},
      {{.deadline_to = "2030-01-01"}, &bare, "x", false},
      {{}, &bare, "x", true},
  };
  // The index goes into the message because the rows have no names.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(c.filter.Matches(*c.card, c.name), c.want) << "case " << i;
  }
}

}  // namespace
}  // namespace ostrel::ingest
