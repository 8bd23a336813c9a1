// Document queries over cards: one card as a scan row, the scan of the matching documents with
// exact totals, and the note the find tool adds to it. Shared by every retrieval, so every
// location shows documents in the same columns with the same totals.
//
//   agent::ScanRow row = index::CardRow(base, card, args.group_by);
//   agent::Scan scan = index::FindScan(args, matches);
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "agent/types.h"
#include "index/retrieval.h"
#include "ingest/card.h"

namespace ostrel::index {

// The values group_by may take.
inline constexpr std::array<std::string_view, 5> kFindGroups = {"year", "month", "type", "customer",
                                                                "supplier"};
// The most rows a find scan lists; its totals cover every match.
inline constexpr int kMaxFoundDocuments = 200;
inline constexpr size_t kMaxFindTextRunes = 200;
inline constexpr size_t kMaxSearchFolderRunes = 500;

// Whether the arguments may be queried.
bool ValidFind(const FindArguments& arguments);
// The arguments as compact JSON with web-safe escaping; "{}" when all are empty.
std::string DescribeFind(const FindArguments& arguments);

// A row with the base row's document id, source id and name, and the card's columns.
agent::ScanRow CardRow(const agent::ScanRow& base, const ingest::Card& card,
                       std::string_view group_by);
// The card's label in the group: its type, year, month, or first party of that role.
std::string GroupValue(const ingest::Card& card, std::string_view group_by);
// The scan of the matches, listed in their order (most recent first). The matches' rows take
// the unified party labels of a customer or supplier grouping.
agent::Scan FindScan(const FindArguments& arguments, std::vector<Match>& matches);
// What the find tool tells the model beside the scan; empty when nothing applies.
std::string FindNote(const FoundDocuments& found);

}  // namespace ostrel::index
