// The document card: a short structured description of one document (its kind, title, date,
// parties, projects, sums, deadlines and summary) that a model fills through the "save_card"
// tool, that an e-invoice gets without a model, and that the index stores and shares as JSON.
//
//   auto card = ingest::ParseCard(arguments, shown_pages);  // cleaned, or kErrNoCard
//   std::string stored = json::Marshal(*card).value();
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/json.h"

namespace ostrel::ingest {

inline constexpr size_t kCardTitleRunes = 200;
inline constexpr size_t kCardSummaryRunes = 600;
inline constexpr size_t kCardItems = 20;  // entries of each list

inline constexpr std::array<std::string_view, 19> kCardTypes = {
    "invoice",   "quote",       "order",        "delivery_note", "receipt", "contract", "amendment",
    "letter",    "email",       "minutes",      "report",        "policy",  "manual",   "form",
    "statement", "certificate", "presentation", "spreadsheet",   "other"};
inline constexpr std::array<std::string_view, 2> kPartyKinds = {"organization", "person"};
inline constexpr std::array<std::string_view, 4> kPartyRoles = {"customer", "supplier", "signatory",
                                                                "other"};

inline constexpr base::ErrorKind kErrNoCard{"the card model filled no card"};

struct Party {
  std::string name;
  std::string kind;    // one of kPartyKinds
  std::string role;    // one of kPartyRoles
  std::string vat_id;  // as the document writes it
  int64_t page = 0;
  bool operator==(const Party&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("name", &Party::name),
                        json::Field("kind", &Party::kind, json::kOmitEmpty),
                        json::Field("role", &Party::role, json::kOmitEmpty),
                        json::Field("vat_id", &Party::vat_id, json::kOmitEmpty),
                        json::Field("page_index", &Party::page));
  }
};

struct Project {
  std::string name;  // the shortest name or code that identifies it
  int64_t page = 0;
  bool operator==(const Project&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("name", &Project::name),
                        json::Field("page_index", &Project::page));
  }
};

struct Amount {
  std::string label;
  double value = 0;
  std::string currency;  // ISO 4217
  int64_t page = 0;
  bool operator==(const Amount&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("label", &Amount::label), json::Field("value", &Amount::value),
                        json::Field("currency", &Amount::currency, json::kOmitEmpty),
                        json::Field("page_index", &Amount::page));
  }
};

struct Deadline {
  std::string label;
  std::string date;  // YYYY-MM-DD
  int64_t page = 0;
  bool operator==(const Deadline&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("label", &Deadline::label),
                        json::Field("date", &Deadline::date),
                        json::Field("page_index", &Deadline::page));
  }
};

struct Card {
  std::string type;  // one of kCardTypes
  std::string title;
  std::string date;  // YYYY-MM-DD
  int64_t date_page = 0;
  std::vector<Party> parties;
  std::vector<Project> projects;
  std::optional<Amount> total;
  std::optional<Amount> net;  // the total before tax
  bool reverses = false;      // the total takes back what an earlier document billed or paid
  std::vector<Amount> amounts;
  std::vector<Deadline> deadlines;
  std::string summary;
  bool operator==(const Card&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("type", &Card::type), json::Field("title", &Card::title),
                        json::Field("date", &Card::date, json::kOmitEmpty),
                        json::Field("date_page", &Card::date_page, json::kOmitEmpty),
                        json::Field("parties", &Card::parties, json::kOmitEmpty),
                        json::Field("projects", &Card::projects, json::kOmitEmpty),
                        json::Field("total", &Card::total, json::kOmitEmpty),
                        json::Field("net", &Card::net, json::kOmitEmpty),
                        json::Field("reverses", &Card::reverses, json::kOmitEmpty),
                        json::Field("amounts", &Card::amounts, json::kOmitEmpty),
                        json::Field("deadlines", &Card::deadlines, json::kOmitEmpty),
                        json::Field("summary", &Card::summary));
  }
};

// A page shown to the card model (not serialised).
struct CardPage {
  int64_t number = 0;  // the page index from 0
  std::string text;    // Markdown
};

// Whether s is a calendar day written YYYY-MM-DD.
bool ValidDay(std::string_view s);

}  // namespace ostrel::ingest
