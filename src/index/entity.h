// Entity queries over cards: one relation of the company map as a scan row, and the scan of an
// entity's relations. Shared by every retrieval, so every location shows entities alike.
//
//   agent::ScanRow row = index::EntityRow{...}.Row();
//   agent::Scan scan = index::EntityScan(args, rows);
#pragma once

#include <string>
#include <vector>

#include "agent/types.h"
#include "index/profile.h"
#include "index/retrieval.h"

namespace ostrel::index {

inline constexpr size_t kMaxEntityNameRunes = 200;
// Relations one entity query gives, and rows a joined query keeps.
inline constexpr size_t kMaxEntityRows = 200;

// Whether the name may be asked about.
bool ValidEntity(const EntityArguments& arguments);

// One relation as the tool shows it.
struct EntityRow {
  std::string entity;  // the subject
  std::string relation;
  std::string name;
  std::string type;
  std::vector<std::string> also_named;
  std::string vat_id;
  int64_t documents = 0;
  std::string last_date;
  std::string document_id;
  std::string source_id;
  std::string document_name;
  int32_t page_index = 0;

  agent::ScanRow Row() const;
};

// The scan of the rows, in their order, with no totals.
agent::Scan EntityScan(const EntityArguments& arguments, std::vector<agent::ScanRow> rows);

// Names a summary gives per relation.
inline constexpr size_t kMaxSummaryEntities = 10;

// A short prompt section about the user's own organization, from its entity rows in the
// retrieval; empty when the identity or the cards give nothing. Never fails: a failed query is
// logged and gives an empty summary.
std::string CompanySummary(const base::Context& ctx, Retrieval& retrieval, const Profile& profile);

}  // namespace ostrel::index
