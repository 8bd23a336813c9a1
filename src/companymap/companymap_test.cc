// Entities joined across cards, the own organization, finding and describing.
#include "companymap/companymap.h"

#include <gtest/gtest.h>

namespace ostrel::companymap {
namespace {

// The arguments run in another order than the fields of Party, which take the kind before the
// role.
ingest::Party P(std::string name, std::string role = "", std::string vat = "",
                std::string kind = "organization", int64_t page = 0) {
  return {std::move(name), std::move(kind), std::move(role), std::move(vat), page};
}

// The id also gives the file name, so "1" becomes "1.pdf", and every project is placed on page 1.
Document Doc(std::string id, std::string date, std::vector<ingest::Party> parties,
             std::vector<std::string> projects = {}) {
  Document d{id, "s", id + ".pdf", {}};
  d.card.date = std::move(date);
  d.card.parties = std::move(parties);
  for (auto& p : projects) d.card.projects.push_back({p, 1});
  return d;
}

std::vector<std::string> Names(const Map& map) {
  std::vector<std::string> out;
  for (const auto& e : map.entities()) out.push_back(e->type + ":" + e->name);
  return out;
}

// Rossi's three spellings share one name key, while Verdi's share only a VAT number, with the
// nameless party of document 5 among them. Document 6 joins a person and an organization by
// number.
TEST(CompanyMap, SpellingsAndVatNumbersJoinOneEntity) {
  std::vector<Document> docs = {
      Doc("1", "2024-01-01", {P("Rossi S.r.l."), P("Bianchi", "", "", "person")}),
      Doc("2", "2024-02-01", {P("rossi srl")}),
      Doc("3", "2024-03-01", {P("Rossi Srl"), P("Verdi Spa", "", "IT01234567890")}),
      Doc("4", "2024-04-01", {P("Rossi Srl"), P("Verdi Group", "", "01234567890")}),
      Doc("5", "2024-05-01", {P("", "", "IT 01234567890")}),
      Doc("6", "2024-06-01", {P("Neri Mario", "", "IT999", "person"), P("Neri Srl", "", "999")}),
  };
  Map map = Build(docs, {});
  ASSERT_EQ(map.entities().size(), 4u);
  // Most documents first; ties keep the order of their first mention.
  EXPECT_EQ(Names(map),
            (std::vector<std::string>{"Organization:Rossi Srl", "Organization:Verdi Group",
                                      "Person:Bianchi", "Person:Neri Mario"}));
  const Entity& rossi = *map.entities()[0];
  EXPECT_EQ(rossi.documents, 4);
  // "Rossi Srl" occurs twice and so is the main name; the other two occur once each, the longer
  // first.
  EXPECT_EQ(rossi.alternate_names, (std::vector<std::string>{"Rossi S.r.l.", "rossi srl"}));
  const Entity& verdi = *map.entities()[1];
  EXPECT_EQ(verdi.documents, 3);
  EXPECT_EQ(verdi.vat_id, "IT01234567890");
  // Equally frequent: longer first, then byte order; the empty spelling last.
  EXPECT_EQ(verdi.alternate_names, (std::vector<std::string>{"Verdi Spa", ""}));
  // Both names occur once, so the longer "Neri Mario" leads. The type is Person because that
  // mention came first.
  EXPECT_EQ(map.entities()[3]->alternate_names, (std::vector<std::string>{"Neri Srl"}));
}

TEST(CompanyMap, FindScoresWholeAndPartialMatches) {
  std::vector<Document> docs = {
      Doc("1", "", {P("Alfa Beta Srl", "", "IT111")}),
      Doc("2", "", {P("Alfa Gamma")}),
      Doc("3", "", {P("Al Bo")}),
  };
  Map map = Build(docs, {});
  struct Case {
    std::string query;
    std::vector<std::string> want;
  };
  // "gamma alfa" ranks Alfa Gamma at 3 and Alfa Beta Srl at 1. A VAT query scores its number of
  // words plus one, so it ranks with whole matches.
  const Case cases[] = {
      {"alfa beta", {"Alfa Beta Srl", "Alfa Gamma"}},
      {"gamma alfa", {"Alfa Gamma", "Alfa Beta Srl"}},
      {"al xy", {}},
      {"al bo", {"Al Bo"}},
      {"111", {"Alfa Beta Srl"}},
      {"IT 111", {"Alfa Beta Srl"}},
      {"S.r.l.", {}},
      {" ... ", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const Entity* e : map.Find(c.query)) got.push_back(e->name);
    EXPECT_EQ(got, c.want) << c.query;
  }
}

// Document 2 is neither first nor last but has the latest date, so citing simply the first or the
// last mention would fail here.
TEST(CompanyMap, RelationsCountDocumentsAndCiteTheLatest) {
  std::vector<Document> docs = {
      Doc("1", "2024-01-10", {P("Acme Srl", "supplier", "IT555"), P("Rossi", "customer")},
          {"Ponte"}),
      Doc("2", "2024-03-10",
          {P("Acme Srl", "supplier"), P("Rossi", "customer", "", "organization", 2)}),
      Doc("3", "2024-02-10",
          {P("ACME", "supplier", "555"), P("Rossi", "customer"),
           P("Notaio", "signatory", "", "person")}),
  };
  // The name matches nothing on the cards, so Own can succeed only through the number 555.
  Map map = Build(docs, {.names = {"Other name"}, .tax_id = "IT 555"});
  const Entity* own = map.Own();
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->name, "Acme Srl");
  std::vector<Relation> of_own = map.Describe("  ", 200);
  // "self", Rossi, Ponte and Notaio make four. Ponte and Notaio tie on one document and keep map
  // order.
  ASSERT_EQ(of_own.size(), 4u);
  EXPECT_EQ(of_own[0].relation, "self");
  EXPECT_EQ(of_own[0].documents, 3);
  EXPECT_EQ(of_own[1].entity->name, "Rossi");
  EXPECT_EQ(of_own[1].relation, "customer");
  EXPECT_EQ(of_own[1].documents, 3);
  EXPECT_EQ(of_own[1].cited->id, "2");
  EXPECT_EQ(of_own[1].last_date, "2024-03-10");
  EXPECT_EQ(of_own[1].page, 2);
  EXPECT_EQ(of_own[2].relation, "project");  // Ponte, one document
  EXPECT_EQ(of_own[3].relation, "signatory");
  // A project names each party by its role and never the own organization.
  std::vector<Relation> of_project = map.Describe("Ponte", 200);
  // Ponte is on document 1 only, with Acme and Rossi; Acme is left out as the own organization,
  // which leaves "self" and Rossi.
  ASSERT_EQ(of_project.size(), 2u);
  EXPECT_EQ(of_project[1].entity->name, "Rossi");
  EXPECT_EQ(of_project[1].relation, "customer");
  EXPECT_EQ(map.Describe("Rossi", 1).size(), 1u);
}

TEST(CompanyMap, OwnOrganizationByNameOnlyWithoutTaxId) {
  std::vector<Document> docs = {Doc("1", "", {P("Beta S.p.A."), P("Acme S.r.l.")})};
  // The temporary map lives until the end of the statement, long enough to read the name through
  // Own's pointer.
  EXPECT_EQ(Build(docs, {.names = {"acme srl"}}).Own()->name, "Acme S.r.l.");
  // One shared word is not enough: Own compares whole sets of words, unlike Find.
  EXPECT_EQ(Build(docs, {.names = {"acme holding"}}).Own(), nullptr);
  EXPECT_EQ(Build(docs, {}).Own(), nullptr);
  // With no own organization a blank name describes nothing.
  EXPECT_TRUE(Build(docs, {}).Describe("", 10).empty());
}

TEST(CompanyMap, DescribesAtMostFiveEntities) {
  std::vector<Document> docs;
  for (int i = 0; i < 7; ++i)
    docs.push_back(Doc(std::to_string(i), "", {P("Studio " + std::string(1, 'A' + i) + "lpha")}));
  Map map = Build(docs, {});
  // Each name contains the one query word, so all seven score 2; the cap of five applies in
  // Describe, not in Find.
  EXPECT_EQ(map.Find("studio").size(), 7u);
  std::vector<Relation> r = map.Describe("studio", 200);
  EXPECT_EQ(r.size(), 5u);  // each its "self" only
  EXPECT_EQ(r[0].of->name, "Studio Alpha");
}

}  // namespace
}  // namespace ostrel::companymap
