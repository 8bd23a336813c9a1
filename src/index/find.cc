// Document queries over cards: rows, scans, notes, and the local query.
#include "index/find.h"

#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "agent/checks.h"
#include "base/utf8.h"
#include "index/local.h"
#include "ingest/card_filter.h"
#include "ingest/fold.h"
#include "ingest/keys.h"
#include "runes/runes.h"

namespace ostrel::index {

namespace {

// The group label of a card that lacks the value grouped by, so the card still lands in a named
// group.
constexpr std::string_view kNone = "none";

// The columns of every find scan.
const std::vector<agent::ScanField>& FindFields() {
  static const std::vector<agent::ScanField> fields = {{"date", "date"},
                                                       {"type", "text"},
                                                       {"title", "text"},
                                                       {"parties", "text"},
                                                       {"document_total", "number"},
                                                       {"before_tax", "number"},
                                                       {"currency", "text"},
                                                       {"deadlines", "text"},
                                                       {"copies", "text"}};
  return fields;
}

std::string Fixed2(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

void SetSource(agent::ScanRow& row, const std::string& column, int64_t page) {
  row.sources[column] = agent::ScanSource{.page_index = static_cast<int32_t>(page)};
}

std::string Joined(const std::vector<std::string>& parts, std::string_view by) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += by;
    out += parts[i];
  }
  return out;
}

}  // namespace

bool ValidFind(const FindArguments& a) {
  if (!a.type.empty() && std::find(ingest::kCardTypes.begin(), ingest::kCardTypes.end(), a.type) ==
                             ingest::kCardTypes.end()) {
    return false;
  }
  // A role only narrows a party search, so a role without a party is refused even when the role
  // itself is known.
  if (!a.party_role.empty() &&
      (a.party.empty() || std::find(ingest::kPartyRoles.begin(), ingest::kPartyRoles.end(),
                                    a.party_role) == ingest::kPartyRoles.end())) {
    return false;
  }
  if (!a.group_by.empty() &&
      std::find(kFindGroups.begin(), kFindGroups.end(), a.group_by) == kFindGroups.end()) {
    return false;
  }
  // The limits count runes, not bytes, so accented text gets the same room as plain ASCII.
  if (base::RuneCount(a.party) > kMaxFindTextRunes || base::RuneCount(a.text) > kMaxFindTextRunes ||
      base::RuneCount(a.folder) > kMaxSearchFolderRunes) {
    return false;
  }
  return ValidPeriod(a.period) && ValidPeriod({a.deadline_from, a.deadline_to});
}

std::string DescribeFind(const FindArguments& arguments) {
  return json::Marshal(arguments).value_or("{}");
}

std::string GroupValue(const ingest::Card& card, std::string_view group_by) {
  if (group_by == "type") return card.type.empty() ? std::string(kNone) : card.type;
  if (group_by == "year" || group_by == "month") {
    if (card.date.empty()) return std::string(kNone);
    // Dates are text such as 2024-03-15: four characters give the year 2024, seven the month
    // 2024-03.
    return card.date.substr(0, group_by == "year" ? 4 : 7);
  }
  // Any other grouping is taken as a party role. The first party with that role decides, so a card
  // with two suppliers falls under the first one only.
  for (const ingest::Party& p : card.parties) {
    if (p.role != group_by) continue;
    std::string label = p.name;
    // The number goes last, in parentheses, because FindScan's tax_id pattern looks for it at the
    // end of the label; changing one means changing the other.
    if (std::string number = ingest::VATNumber(ingest::VATID(p.vat_id)); !number.empty()) {
      label += " (" + number + ")";
    }
    return label.empty() ? std::string(kNone) : label;
  }
  return std::string(kNone);
}

agent::ScanRow CardRow(const agent::ScanRow& base, const ingest::Card& card,
                       std::string_view group_by) {
  agent::ScanRow row;
  row.citation.document_id = base.citation.document_id;
  row.index_source_id = base.index_source_id;
  row.document_name = base.document_name;
  auto& v = row.values;
  v["date"] = card.date;
  SetSource(row, "date", card.date_page);
  v["type"] = card.type;
  v["title"] = card.title;
  SetSource(row, "title", 0);
  std::vector<std::string> parties;
  for (const ingest::Party& p : card.parties) {
    std::vector<std::string> extra;
    if (!p.role.empty()) extra.push_back(p.role);
    if (!p.vat_id.empty()) extra.push_back(p.vat_id);
    parties.push_back(extra.empty() ? p.name : p.name + " (" + Joined(extra, ", ") + ")");
  }
  v["parties"] = Joined(parties, "; ");
  if (!card.parties.empty()) SetSource(row, "parties", card.parties[0].page);
  // The currency is taken from the total alone, so a card with only a net amount gets before_tax
  // but no currency.
  if (card.total) {
    v["document_total"] = Fixed2(card.total->value);
    SetSource(row, "document_total", card.total->page);
    v["currency"] = card.total->currency;
  }
  if (card.net) {
    v["before_tax"] = Fixed2(card.net->value);
    SetSource(row, "before_tax", card.net->page);
  }
  std::vector<std::string> deadlines;
  for (const ingest::Deadline& d : card.deadlines) deadlines.push_back(d.date + " " + d.label);
  v["deadlines"] = Joined(deadlines, "; ");
  if (!card.deadlines.empty()) SetSource(row, "deadlines", card.deadlines[0].page);
  // Comes after the fixed columns: grouping by type replaces an empty type with none, while a
  // grouping such as year adds a column.
  if (!group_by.empty()) v[std::string(group_by)] = GroupValue(card, group_by);
  // The row as a whole cites the page of the total, or the page of the date when there is no
  // total.
  row.citation.page_index = static_cast<int32_t>(card.total ? card.total->page : card.date_page);
  return row;
}

// Turns the matches into one scan and keeps first-seen order throughout. FindDocuments passes them
// newest first, so the first label, the first copy and the rows that survive the cut are those of
// the most recent documents. Labels are rewritten in matches itself, so the caller sees the
// unified ones too.
agent::Scan FindScan(const FindArguments& arguments, std::vector<Match>& matches) {
  const std::string& group_by = arguments.group_by;
  // One label per tax number, the first met, for customer and supplier groupings.
  if (group_by == "customer" || group_by == "supplier") {
    static const RE2 tax_id(R"(\s\(([^()\s]+)\)$)");
    std::unordered_map<std::string, std::string> labels;
    for (Match& m : matches) {
      auto it = m.row.values.find(group_by);
      if (it == m.row.values.end()) continue;
      std::string number;
      if (!RE2::PartialMatch(it->second, tax_id, &number)) continue;
      // try_emplace leaves an existing entry alone: after "A Srl (123)", a later "A S.r.l. (123)"
      // takes the first spelling. Otherwise one customer would be split over two groups.
      auto [known, inserted] = labels.try_emplace(number, it->second);
      if (!inserted) it->second = known->second;
    }
  }
  // One row per content key; later copies add their paths.
  std::vector<agent::ScanRow> rows;
  std::vector<std::vector<std::string>> copies;
  std::unordered_map<std::string, size_t> first;
  for (const Match& m : matches) {
    // rows.size() is the index the new row is about to get; for a known key the stored index leads
    // to the row that collects the extra path.
    auto [it, inserted] = first.try_emplace(m.file, rows.size());
    if (inserted) {
      rows.push_back(m.row);
      copies.emplace_back();
    } else {
      copies[it->second].push_back(m.path);
    }
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!copies[i].empty()) rows[i].values["copies"] = Joined(copies[i], "; ");
  }

  std::vector<agent::ScanField> fields = FindFields();
  bool named = false;
  // A grouping such as type is already a fixed column and must not be listed twice; one such as
  // year gets a text column of its own.
  for (const auto& f : fields) named = named || f.name == group_by;
  if (!group_by.empty() && !named) fields.push_back({group_by, "text"});

  std::string instruction = "find_documents " + DescribeFind(arguments);
  std::set<std::string> currencies;
  for (const auto& row : rows) {
    auto it = row.values.find("currency");
    if (it != row.values.end() && !it->second.empty()) currencies.insert(it->second);
  }
  std::string grouping = group_by;
  // Counted over every row, before the list is cut. Rows without a currency do not count, so EUR
  // plus blanks keeps the requested grouping.
  if (currencies.size() >= 2) {
    grouping = "currency";
    if (!group_by.empty()) {
      instruction += "; totals per currency, since amounts in several currencies do not add up";
    }
  }
  size_t listed = std::min(rows.size(), static_cast<size_t>(kMaxFoundDocuments));
  if (listed < rows.size()) {
    instruction += "; lists the " + std::to_string(listed) + " most recent of the " +
                   std::to_string(rows.size()) + " documents the totals cover";
  }
  agent::Scan scan;
  scan.instruction = std::move(instruction);
  // Totals and the document count have to be taken before the resize below, or they would cover
  // only the listed rows.
  scan.totals = agent::ScanTotals(rows, FindFields(), grouping);
  scan.fields = std::move(fields);
  scan.group_by = grouping;
  scan.documents = static_cast<int64_t>(rows.size());
  rows.resize(listed);
  scan.rows = std::move(rows);
  scan.failed = std::vector<std::string>();
  scan.rejected = std::vector<agent::ScanRejected>();
  return scan;
}

std::string FindNote(const FoundDocuments& found) {
  std::vector<std::string> notes;
  // Stays 0 when there is no document_total entry, and then all documents are reported as left
  // out. With 10 documents and a count of 7, the note speaks of 3.
  int64_t totalled = 0;
  for (const agent::ScanTotal& t : found.scan.totals) {
    if (t.field == "document_total") {
      totalled = t.count;
      break;
    }
  }
  if (int64_t untotalled = found.scan.documents - totalled; untotalled > 0) {
    notes.push_back(std::to_string(untotalled) +
                    " of the listed documents have no total on their card, so the totals leave "
                    "them out; when the answer adds amounts up, read their pages for theirs or "
                    "name them as not added.");
  }
  if (found.undated > 0) {
    notes.push_back(std::to_string(found.undated) +
                    " more documents match but have no date on their card, so the period left "
                    "them out; when they may belong to it, list them without the period.");
  }
  if (found.truncated) {
    notes.push_back(
        "Ostrel Cloud read only the cards of its most recent documents, so older ones that "
        "match are left out of the list and the totals; when they may count, find again with a "
        "period, one span at a time.");
  }
  return Joined(notes, " ");
}

base::Result<FoundDocuments> Local::FindDocuments(const base::Context& ctx,
                                                  const FindArguments& arguments) {
  bool dated = !arguments.period.date_from.empty() || !arguments.period.date_to.empty();
  auto range = PeriodRange(arguments.period);
  std::string folder(runes::TrimSpace(arguments.folder));
  ingest::CardFilter filter{arguments.party, arguments.party_role, arguments.text,
                            arguments.deadline_from, arguments.deadline_to};
  FoundDocuments found;
  std::unordered_set<std::string> undated;
  auto read = index_->database().WithConnection(ctx, [&](db::Conn& c) -> base::Status {
    // Conditions switch themselves off: an empty folder is found at position 1 of any folder text,
    // an empty type passes by the first half of its test, and a dated flag of 0 lifts the period.
    // Undated files pass the period test so that they can be counted below. They sort last, the
    // rest newest first, which FindScan relies on.
    auto q = c.Query(
        "SELECT f.id, f.name, f.folder, f.content_hash, f.source_id, d.date IS NULL "
        "FROM documents d JOIN files f ON f.id = d.file_id "
        "WHERE f.error = '' AND instr(lower(f.folder), lower(?)) > 0 AND (? = '' OR d.type = ?) "
        "AND (? = 0 OR d.date IS NULL OR d.date BETWEEN ? AND ?) AND " +
        std::string(kScope) + " ORDER BY d.date IS NULL, d.date DESC, f.folder, f.name");
    if (!q) return base::Fail(q.error());
    q->Bind(folder, arguments.type, arguments.type, static_cast<int64_t>(dated), range.first,
            range.second);
    // The Bind above fills parameters 1 to 6, with the type bound twice, so the scope starts at 7.
    // A new placeholder before kScope moves this number.
    BindScope(*q, 7);
    // The card JSON stays out of the sort: only a card not kept is read, by its own statement.
    auto json = c.Query("SELECT card FROM documents WHERE file_id = ?");
    if (!json) return base::Fail(json.error());
    CardCache& cards = index_->cards();
    if (auto s = cards.Begin(c); !s) return s;
    return q->Each([&](db::Statement& row) -> base::Status {
      std::string id = row.Text(0), name = row.Text(1), dir = row.Text(2), hash = row.Text(3);
      // Identical files share a key through their content hash and become one row; a file without
      // a hash goes by its own ID, so it is not merged with its copies.
      std::string key = hash.empty() ? id : ingest::FileID(index_->StoreOrganization(), hash);
      // The callback below can return only text, so a database error is carried out through this
      // variable.
      base::Status read_card;
      auto parsed = cards.Card(id, [&]() -> std::string_view {
        json->Reset();
        json->Bind(id);
        auto found = json->Step();
        if (!found || !*found) {
          read_card = found ? base::Fail(base::Error(kErrNotFound, "a found card is gone"))
                            : base::Fail(found.error());
          return "";
        }
        return json->TextView(0);
      });
      // Checked before parsed, since a failed read hands over empty text and could otherwise
      // surface as a bad card.
      if (!read_card) return read_card;
      if (!parsed) return base::Fail(parsed.error());
      const ingest::Card& card = **parsed;
      if (!filter.Matches(card, name)) return {};
      // Tested after the filter, so only documents that meet the other conditions count as
      // undated; the set counts copies once.
      if (dated && row.Bool(5)) {
        undated.insert(key);
        return {};
      }
      agent::ScanRow base;
      base.citation.document_id = id;
      base.index_source_id = row.Text(4);
      base.document_name = name;
      // Tidies the path without touching the disk: docs/ and a.txt give docs/a.txt, not
      // docs//a.txt.
      std::string path =
          dir.empty() ? name : std::filesystem::path(dir + "/" + name).lexically_normal().string();
      found.matches.push_back({CardRow(base, card, arguments.group_by), key, path});
      return {};
    });
  });
  if (!read) return base::Fail(read.error());
  found.scan = FindScan(arguments, found.matches);
  std::set<agent::Citation> taken;
  for (const agent::ScanRow& row : found.scan.rows) {
    // The set drops repeated citations while evidence keeps the order of the rows.
    if (taken.insert(row.citation).second) found.evidence.push_back(row.citation);
  }
  found.undated = static_cast<int64_t>(undated.size());
  return found;
}

}  // namespace ostrel::index
