/*
 * Checks the folding functions against tables of inputs and expected keys, with names in Latin,
 * Greek and Cyrillic script. The legal-form cases run against the table built into the program, so
 * a change to that data can fail them without a change in the code.
 */
#include "ingest/fold.h"

#include <gtest/gtest.h>

namespace ostrel::ingest {
namespace {

TEST(FoldName, Names) {
  struct Case {
    std::string_view name;
    std::string_view folded;
    std::string_view organization;
  };
  const Case cases[] = {
      {"Rossi & Bianchi S.r.l.", "rossi bianchi srl", "rossi bianchi"},
      {"Müller und Söhne GmbH", "müller söhne gmbh", "müller söhne"},
      {"S.p.A.", "spa", ""},
      {"Alfa Beta AG & Co. KGaA", "alfa beta ag co kgaa", "alfa beta"},
      {"Anna Srl", "anna srl", "anna"},
      {"  Dupont-Et-Fils  SARL ", "dupont fils sarl", "dupont fils"},
      {"ΑΛΦΑ Ν.Ε.Π.Α.", "αλφα νεπα", "αλφα"},
      {"Север АД", "север ад", "север"},
      {"Nothing Special", "nothing special", "nothing special"},
      {"", "", ""},
      // Only the longest trailing form goes, and only once.
      {"Gmbh Gmbh", "gmbh gmbh", "gmbh"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FoldName(c.name), c.folded) << c.name;
    EXPECT_EQ(FoldOrganizationName(c.name), c.organization) << c.name;
  }
}

TEST(FoldName, LegalFormsCarried) {
  // Follows the longest entry in the legal forms data; adding a form of twelve words changes it.
  EXPECT_EQ(MaxLegalFormWords(), 11u);
  for (std::string_view f :
       {"ab", "ag", "aps", "as", "bv", "gmbh", "sa", "sarl", "spa", "srl", "a s", "ag co kgaa",
        "a limited partnership", "an incorporated limited partnership"}) {
    EXPECT_TRUE(IsLegalForm(f)) << f;
  }
  // A line starting with "#" must not have been taken in as a form.
  EXPECT_FALSE(IsLegalForm("# legal"));
  EXPECT_FALSE(IsLegalForm("rossi"));
}

TEST(FoldPartyName, ByKind) {
  EXPECT_EQ(FoldPartyName({.name = "Anna Srl", .kind = "person"}), "anna srl");
  EXPECT_EQ(FoldPartyName({.name = "Anna Srl", .kind = "organization"}), "anna");
  // The kind is compared exactly, so "Person" folds as an organization, as does a party with no
  // kind set.
  EXPECT_EQ(FoldPartyName({.name = "Anna Srl", .kind = "Person"}), "anna");
  EXPECT_EQ(FoldPartyName({.name = "Anna Srl"}), "anna");
}

TEST(VATID, Reductions) {
  struct Case {
    std::string_view id;
    std::string_view vat_id;
    std::string_view number;
  };
  const Case cases[] = {
      {"it - 0123 4567 890", "IT01234567890", "01234567890"},
      {"IT01234567890", "IT01234567890", "01234567890"},
      {"n/a", "", ""},
      {"CHE-123.456.789", "CHE123456789", "CHE123456789"},
      {"IT", "", ""},
      {"de 12", "DE12", "12"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VATID(c.id), c.vat_id) << c.id;
    // The number is taken from the reduced identifier: in the raw "de 12" the third character is a
    // blank, so the prefix would stay.
    EXPECT_EQ(VATNumber(VATID(c.id)), c.number) << c.id;
  }
  EXPECT_EQ(VATNumber("IT"), "IT");
  EXPECT_EQ(VATNumber("ITA1"), "ITA1");
  EXPECT_EQ(VATNumber("IT1"), "1");
}

}  // namespace
}  // namespace ostrel::ingest
