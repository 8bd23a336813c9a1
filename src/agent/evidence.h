// The pages and scans a turn read: refs are given as pages are read ("S1" for the first), the
// answer builder looks pages up by ref and searches the hidden pages too.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "agent/types.h"

namespace ostrel::agent {

class Evidence {
 public:
  // Gives each page its ref: the one its citation already holds, else the next "S" + n. Pages of
  // one batch with the same citation share one new ref.
  void WithRefs(std::span<SourcePage> pages) const;
  // WithRefs, then records each page (a new citation is appended to the reading order).
  void Add(std::vector<SourcePage> pages);
  // Records pages that are not held, once each.
  void Hide(std::span<const SourcePage> pages);
  bool Holds(const Citation& c) const { return pages_.contains(c); }
  // The held pages in the order first read.
  std::vector<SourcePage> List() const;
  // The held pages, then the hidden pages that are not held.
  std::vector<SourcePage> All() const;
  // All without the copies: the pages stay in the evidence.
  std::vector<const SourcePage*> AllPages() const;
  // The page of a ref such as "S3" (trimmed, one leading "S" dropped, decimal n from 1).
  const SourcePage* Source(std::string_view ref) const;
  const SourcePage* Page(const Citation& c) const;

  size_t page_count() const { return order_.size(); }
  const std::vector<Citation>& order() const { return order_; }
  std::vector<Scan>& scans() { return scans_; }
  const std::vector<Scan>& scans() const { return scans_; }
  std::vector<CalculateResult>& calculated() { return calculated_; }
  const std::vector<CalculateResult>& calculated() const { return calculated_; }

 private:
  std::map<Citation, SourcePage> pages_;
  std::vector<Citation> order_;
  std::vector<Scan> scans_;
  std::vector<CalculateResult> calculated_;
  std::vector<SourcePage> hidden_;
};

}  // namespace ostrel::agent
