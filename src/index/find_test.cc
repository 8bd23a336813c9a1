// Card queries of the local index: rows, copies, periods, groupings, currencies and notes.
#include "index/find.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "index/retrieval_fixture_test.h"

namespace ostrel::index {
namespace {

using testing::RetrievalFixture;
using testing::TestFile;

// A card JSON with a date, a total and parties as given.
std::string CardJson(const std::string& date, const std::string& total,
                     const std::string& currency = "EUR", const std::string& parties = "") {
  // Values are pasted in unescaped, so a total must be a JSON number and parties a whole JSON
  // array. A date of "2024-03-01" gives the title "T2024-03-01"; an empty date gives "T" and
  // leaves the date field out.
  std::string j = R"({"type":"invoice","title":"T)" + date + R"(")";
  if (!date.empty()) j += R"(,"date":")" + date + R"(","date_page":1)";
  if (!parties.empty()) j += R"(,"parties":)" + parties;
  // An empty total leaves the object out, while an empty currency stays in it as an empty string,
  // so "no total" and "no currency" are separate cases.
  if (!total.empty()) {
    j += R"(,"total":{"label":"Totale","value":)" + total + R"(,"currency":")" + currency +
         R"(","page_index":2})";
  }
  return j + R"(,"summary":""})";
}

class FindTest : public RetrievalFixture {
 protected:
  // The date goes to the file's own row here and into the card through CardJson, so a test must
  // pass the same one to both. Tests give files the same hash to make them copies of one document.
  void Card(const std::string& id, const std::string& card, const std::string& date,
            const std::string& folder = "Fatture", const std::string& hash = "") {
    std::optional<int64_t> ms;
    // Adds an hour, in milliseconds, to the start of the period beginning on that day; without a
    // date the file stays undated.
    if (!date.empty()) ms = PeriodRange({.date_from = date}).first + 3600000;
    // Three pages, so the page_index 2 that CardJson gives a total names a real page, the last.
    AddFile({.id = id,
             .name = id + ".pdf",
             .folder = folder,
             .pages = {"a", "b", "c"},
             .content_hash = hash,
             .card = card,
             .type = "invoice",
             .date = ms});
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failure
  // the caller goes on with an empty result, so tests assert the row count before indexing rows.
  FoundDocuments Find(const FindArguments& a) {
    auto found = Bound().FindDocuments(ctx_, a);
    EXPECT_TRUE(found) << found.error().Message();
    return found.value_or(FoundDocuments{});
  }
};

TEST_F(FindTest, NothingMatches) {
  FoundDocuments f = Find({.type = "invoice"});
  EXPECT_TRUE(f.scan.rows.empty());
  EXPECT_EQ(f.scan.documents, 0);
  // Both totals are present with a count of zero even when nothing matches.
  ASSERT_EQ(f.scan.totals.size(), 2u);
  EXPECT_EQ(f.scan.totals[0].field, "document_total");
  EXPECT_EQ(f.scan.totals[0].count, 0);
  EXPECT_EQ(f.scan.totals[1].field, "before_tax");
  EXPECT_TRUE(f.evidence.empty());
  EXPECT_EQ(FindNote(f), "");
  EXPECT_EQ(f.scan.instruction, R"(find_documents {"type":"invoice"})");
}

TEST_F(FindTest, CopiesMakeOneRowNewestFirstUndatedLast) {
  // Three files share the hash "h", so five files make three documents.
  Card("a1", CardJson("2024-03-01", "100.5"), "2024-03-01", "Uno", "h");
  Card("a2", CardJson("2024-03-01", "100.5"), "2024-03-01", "Due", "h");
  Card("a3", CardJson("2024-03-01", "100.5"), "2024-03-01", "Tre", "h");
  Card("b", CardJson("2024-05-01", "-20"), "2024-05-01");
  Card("u", CardJson("", ""), "");
  FoundDocuments f = Find({});
  ASSERT_EQ(f.scan.rows.size(), 3u);
  EXPECT_EQ(f.scan.documents, 3);
  EXPECT_EQ(f.scan.rows[0].citation.document_id, "b");
  EXPECT_EQ(f.scan.rows[0].values.at("document_total"), "-20.00");
  // The row cites the page of the card's total; the card without a total below cites page 0.
  EXPECT_EQ(f.scan.rows[0].citation.page_index, 2);
  EXPECT_EQ(f.scan.rows[1].citation.document_id, "a2");  // folder "Due" before "Tre" and "Uno"
  EXPECT_EQ(f.scan.rows[1].values.at("copies"), "Tre/a3.pdf; Uno/a1.pdf");
  EXPECT_EQ(f.scan.rows[2].citation.document_id, "u");
  EXPECT_EQ(f.scan.rows[2].citation.page_index, 0);
  EXPECT_EQ(f.scan.rows[2].values.count("document_total"), 0u);
  // The matches keep every copy, while the rows hold one per document.
  EXPECT_EQ(f.matches.size(), 5u);
  // 100.50 - 20.00 = 80.50: the copied document is added once. Adding each of its copies would
  // give 281.50.
  EXPECT_EQ(f.scan.totals[0].sum, "80.50");
  EXPECT_EQ(f.scan.totals[0].count, 2);
  EXPECT_EQ(f.evidence.size(), 3u);
  EXPECT_EQ(FindNote(f),
            "1 of the listed documents have no total on their card, so the totals leave them out; "
            "when the answer adds amounts up, read their pages for theirs or name them as not "
            "added.");
}

TEST_F(FindTest, KeptCardsFollowEveryChange) {
  Card("a", CardJson("2024-03-01", "10"), "2024-03-01");
  Card("b", CardJson("2024-02-01", "20"), "2024-02-01");
  // Runs the query anew on each call, so each comparison shows what the index answers at that
  // moment.
  auto totals = [&] {
    std::vector<std::string> out;
    for (const auto& row : Find({}).scan.rows) out.push_back(row.values.at("document_total"));
    return out;
  };
  EXPECT_EQ(totals(), (std::vector<std::string>{"10.00", "20.00"}));
  // Nothing was written since the last call, so a repeated query must give the same answer.
  EXPECT_EQ(totals(), (std::vector<std::string>{"10.00", "20.00"}));
  // A card written through the index.
  Exec("UPDATE documents SET card = '" + CardJson("2024-03-01", "15") + "' WHERE file_id = 'a'");
  EXPECT_EQ(totals(), (std::vector<std::string>{"15.00", "20.00"}));
  // A card written by another connection to the file, seen by the entity query too.
  std::string customer = R"([{"name":"Verdi Spa","role":"customer","page_index":0}])";
  // A separate SQLite handle on the same file, so the write does not pass through the index and
  // must be noticed from the database itself.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path().c_str(), &other), SQLITE_OK);
  std::string sql = "UPDATE documents SET card = '" +
                    CardJson("2024-02-01", "25", "EUR", customer) + "' WHERE file_id = 'b'";
  ASSERT_EQ(sqlite3_exec(other, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  EXPECT_EQ(totals(), (std::vector<std::string>{"15.00", "25.00"}));
  auto entity = Bound().Entity(ctx_, {.name = "Verdi"});
  ASSERT_TRUE(entity) << entity.error().Message();
  ASSERT_FALSE(entity->scan.rows.empty());
  EXPECT_EQ(entity->scan.rows[0].citation.document_id, "b");
  // A card that no longer parses fails both queries, however often asked.
  Exec("UPDATE documents SET card = '{\"type\":' WHERE file_id = 'b'");
  // Asked twice so that a failed parse cannot leave behind cards that a second query would answer
  // from.
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(Bound().FindDocuments(ctx_, {}));
    EXPECT_FALSE(Bound().Entity(ctx_, {.name = "Verdi"}));
  }
}

TEST_F(FindTest, DatedQueryCountsUndatedCopiesOnce) {
  Card("in", CardJson("2024-03-01", "1"), "2024-03-01");
  Card("out", CardJson("2023-03-01", "1"), "2023-03-01");
  // Both undated files share a hash and count as one; "out" has a date outside the period, so it
  // is neither listed nor counted as undated.
  Card("u1", CardJson("", "1"), "", "A", "same");
  Card("u2", CardJson("", "1"), "", "B", "same");
  FoundDocuments f = Find({.period = {.date_from = "2024-01-01", .date_to = "2024-12-31"}});
  ASSERT_EQ(f.scan.rows.size(), 1u);
  EXPECT_EQ(f.scan.rows[0].citation.document_id, "in");
  EXPECT_EQ(f.undated, 1);
  EXPECT_NE(FindNote(f).find("1 more documents match but have no date"), std::string::npos);
}

TEST_F(FindTest, ListsTwoHundredOfManyWithTotalsOverAll) {
  for (int i = 0; i < 250; ++i) {
    char day[16];
    // Days stop at 28 so that every month has them: i = 27 gives 2023-04-28. Dates repeat after 84
    // files, but the ids stay distinct.
    std::snprintf(day, sizeof day, "2023-%02d-%02d", 1 + i % 12, 1 + i % 28);
    Card("d" + std::to_string(i), CardJson(day, "1"), day);
  }
  FoundDocuments f = Find({});
  EXPECT_EQ(f.scan.rows.size(), 200u);
  EXPECT_EQ(f.scan.documents, 250);
  // The count covers all 250 documents, not the 200 listed.
  EXPECT_EQ(f.scan.totals[0].count, 250);
  EXPECT_TRUE(f.scan.instruction.ends_with(
      "; lists the 200 most recent of the 250 documents the totals cover"));
}

TEST_F(FindTest, CurrenciesAndGroupings) {
  Card("eur", CardJson("2024-01-01", "10", "EUR"), "2024-01-01");
  Card("usd", CardJson("2023-01-01", "20", "USD"), "2023-01-01");
  Card("none", CardJson("2022-01-01", "30", ""), "2022-01-01");
  Card("nototal", CardJson("2021-01-01", ""), "2021-01-01");
  FoundDocuments by_year = Find({.group_by = "year"});
  // Several currencies override the grouping asked for, yet the rows keep their year column, added
  // last.
  EXPECT_EQ(by_year.scan.group_by, "currency");
  EXPECT_TRUE(by_year.scan.instruction.ends_with(
      "; totals per currency, since amounts in several currencies do not add up"));
  EXPECT_EQ(by_year.scan.rows[0].values.at("year"), "2024");
  EXPECT_EQ(by_year.scan.fields.back().name, "year");
  // Only "nototal" is counted: a total with an empty currency is still a total.
  EXPECT_EQ(FindNote(by_year).substr(0, 2), "1 ");
  FoundDocuments plain = Find({});
  EXPECT_EQ(plain.scan.group_by, "currency");
  // No requested grouping was replaced here, so the instruction carries no explanation.
  EXPECT_EQ(plain.scan.instruction, "find_documents {}");
  FoundDocuments by_type = Find({.group_by = "type"});
  EXPECT_EQ(by_type.scan.fields.size(), 9u);
}

TEST_F(FindTest, CustomersUnifiedByTaxNumber) {
  Card("c1",
       CardJson("2024-02-01", "1", "EUR",
                R"([{"name":"Rossi Srl","role":"customer","vat_id":"IT 0123","page_index":0}])"),
       "2024-02-01");
  // Name and number are both spelled differently from c1, "IT 0123" against "IT0123", and must
  // still make one customer.
  Card("c2",
       CardJson("2024-01-01", "1", "EUR",
                R"([{"name":"ROSSI S.R.L.","role":"customer","vat_id":"IT0123","page_index":1}])"),
       "2024-01-01");
  Card("c3",
       CardJson("2023-01-01", "1", "EUR",
                R"([{"name":"Bianchi","role":"customer","page_index":0}])"),
       "2023-01-01");
  Card("c4",
       CardJson("2022-01-01", "1", "EUR", R"([{"name":"Verdi","role":"supplier","page_index":0}])"),
       "2022-01-01");
  FoundDocuments f = Find({.group_by = "customer"});
  ASSERT_EQ(f.scan.rows.size(), 4u);
  EXPECT_EQ(f.scan.rows[0].values.at("customer"), "Rossi Srl (0123)");
  EXPECT_EQ(f.scan.rows[1].values.at("customer"), "Rossi Srl (0123)");
  // The unified label is written back to the matches as well as the listed rows.
  EXPECT_EQ(f.matches[1].row.values.at("customer"), "Rossi Srl (0123)");
  EXPECT_EQ(f.scan.rows[2].values.at("customer"), "Bianchi");
  // The card's only party is a supplier, so it has no customer to be grouped under.
  EXPECT_EQ(f.scan.rows[3].values.at("customer"), "none");
  // Unifying changes only the group label; the parties column keeps the card's own spelling.
  EXPECT_EQ(f.scan.rows[0].values.at("parties"), "Rossi Srl (customer, IT 0123)");
  FoundDocuments by_party = Find({.party = "rossi", .party_role = "customer"});
  EXPECT_EQ(by_party.scan.rows.size(), 2u);
}

TEST(FindArgumentsTest, Validity) {
  struct Case {
    FindArguments a;
    bool valid;
  };
  // Lengths are tried at the limits: 201 runes of text fail, a folder of 500 passes and one of 501
  // fails. A role needs a party beside it.
  const Case cases[] = {
      {{}, true},
      {{.type = "invoice", .group_by = "month"}, true},
      {{.type = "bill"}, false},
      {{.party_role = "customer"}, false},
      {{.party = "x", .party_role = "buyer"}, false},
      {{.group_by = "week"}, false},
      {{.text = std::string(201, 'a')}, false},
      {{.folder = std::string(500, 'a')}, true},
      {{.folder = std::string(501, 'a')}, false},
      {{.period = {.date_from = "2024-02-01", .date_to = "2024-01-01"}}, false},
      {{.deadline_from = "2024-13-01"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidFind(c.a), c.valid) << DescribeFind(c.a);
  EXPECT_EQ(DescribeFind({.text = "<a&b>"}), R"({"text":"\u003ca\u0026b\u003e"})");
}

}  // namespace
}  // namespace ostrel::index
