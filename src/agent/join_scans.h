// join_scans: relates two scans of one answer by a value they share, such as each order and the
// deliveries that list its number, into a new scan of the first scan's rows, each paired with
// the rows of the other scan whose column holds its value.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/types.h"

namespace ostrel::agent {

// The scan of the join of scans[args.scan_index] with scans[args.with_scan_index], or the
// problem with the arguments (a sentence for the model). An empty keep means "all". A row
// matches the other scan's rows whose with_column holds its column's value as a whole value,
// ignoring case, spacing and Markdown marks, and for a number with decimals the decimal
// convention; an empty value matches nothing. Neither scan is changed.
std::expected<Scan, std::string> JoinScans(const std::vector<Scan>& scans,
                                           const JoinArguments& args);

// The join_scans tool over the turn's scans as `scans` gives them when the tool runs. Its result
// carries the joined scan, which the tool-call step adds to the evidence.
Tool JoinScansTool(std::function<const std::vector<Scan>&()> scans);

}  // namespace ostrel::agent
