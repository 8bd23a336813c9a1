// The number and value toolkit and the checks that the answer builder and value grounding call.
// They live with the checks; the builder reaches them through this record so that either side
// can change its signatures behind a small adapter. A hook left empty turns its step off: no
// value links without the value hooks, no scan ties without the scan hooks, no calculation
// problems without false_equations.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/types.h"

namespace ostrel::agent {

struct GroundingChecks {
  // ---- Values ----
  // The value without Markdown, HTML character references and currency signs, white space
  // collapsed.
  std::function<std::string(std::string_view text)> plain_value;
  // The words of an answer's text that may hold values, as views into the text, in order.
  std::function<std::vector<std::string_view>(std::string_view text)> value_words;
  // ".", "," or empty: the notation most numbers of the text use.
  std::function<std::string(std::string_view text)> number_notation;
  std::function<bool(std::string_view value)> is_number;
  std::function<bool(std::string_view value)> has_decimals;
  std::function<bool(std::string_view value)> is_identifier;
  std::function<bool(std::string_view value)> is_full_date;
  // The count of decimal digits.
  std::function<size_t(std::string_view value)> digits;
  // Whether the text holds the value as a whole value (not part of a longer word or number).
  std::function<bool(std::string_view text, std::string_view value)> contains_whole;
  // contains_whole, also with "." and "," swapped for decimals, and for numbers across
  // notations when converted.
  std::function<bool(std::string_view text, std::string_view value, bool converted)> contains_value;

  // ---- Scans ----
  // Whether the text's table shows a row of the scan.
  std::function<bool(std::string_view text, const Scan& scan)> table_from_scan;
  // Whether the text states a number of the scan, of its totals or of a calculation on its rows.
  std::function<bool(std::string_view text, std::string_view notation,
                     std::span<const CalculateResult> calculated, const Scan& scan)>
      states_scan;

  // ---- Calculations ----
  // The problem texts of the wrong calculations that the text displays, in order.
  std::function<std::vector<std::string>(std::string_view text, std::string_view language)>
      false_equations;

  // Whether every value hook is set, so values can be linked.
  bool Values() const {
    return plain_value && value_words && number_notation && is_number && has_decimals &&
           is_identifier && is_full_date && digits && contains_whole && contains_value;
  }
};

}  // namespace ostrel::agent
