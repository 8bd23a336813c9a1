/*
 * Keeps the pages a turn has read and gives them stable refs. A ref's number is the page's place
 * in order_, counted from 1, so Add must number pages in the same order as it appends them, and
 * order_ must never be reordered or shortened. Hidden pages are kept apart, without a place in
 * that order, and appear only in All and AllPages.
 */
#include "agent/evidence.h"

#include <charconv>
#include <string>
#include <utility>

#include "runes/runes.h"

namespace ostrel::agent {

void Evidence::WithRefs(std::span<SourcePage> pages) const {
  std::map<Citation, std::string> fresh;
  // Numbering goes on from the held pages and nothing is stored. With 3 pages held, a batch X, X,
  // Y gets S4, S4, S5.
  size_t next = order_.size();
  for (SourcePage& p : pages) {
    const Citation& c = p.citation;
    if (auto it = pages_.find(c); it != pages_.end()) {
      p.ref = it->second.ref;
      continue;
    }
    auto [it, added] = fresh.try_emplace(c);
    if (added) it->second = "S" + std::to_string(++next);
    p.ref = it->second;
  }
}

void Evidence::Add(std::vector<SourcePage> pages) {
  WithRefs(pages);
  for (SourcePage& p : pages) {
    Citation c = p.citation;
    auto [it, added] = pages_.try_emplace(c);
    if (added) order_.push_back(c);
    // A page read again replaces the stored copy but keeps its ref, which WithRefs has just
    // written into it.
    it->second = std::move(p);
  }
}

void Evidence::Hide(std::span<const SourcePage> pages) {
  for (const SourcePage& p : pages) {
    const Citation& c = p.citation;
    if (pages_.contains(c)) continue;
    bool seen = false;
    for (const SourcePage& h : hidden_) {
      if (h.citation == c) {
        seen = true;
        break;
      }
    }
    if (!seen) hidden_.push_back(p);
  }
}

std::vector<SourcePage> Evidence::List() const {
  std::vector<SourcePage> out;
  out.reserve(order_.size());
  for (const Citation& c : order_) out.push_back(pages_.at(c));
  return out;
}

std::vector<SourcePage> Evidence::All() const {
  std::vector<const SourcePage*> pages = AllPages();
  std::vector<SourcePage> out;
  out.reserve(pages.size());
  for (const SourcePage* p : pages) out.push_back(*p);
  return out;
}

// The pointers into hidden_ are good only until the next Hide, which may move that vector's
// elements. A page hidden first and added later is still in hidden_, so it is filtered here.
std::vector<const SourcePage*> Evidence::AllPages() const {
  std::vector<const SourcePage*> out;
  out.reserve(order_.size() + hidden_.size());
  for (const Citation& c : order_) out.push_back(&pages_.at(c));
  for (const SourcePage& h : hidden_) {
    if (!pages_.contains(h.citation)) out.push_back(&h);
  }
  return out;
}

const SourcePage* Evidence::Source(std::string_view ref) const {
  ref = runes::TrimSpace(ref);
  if (ref.starts_with('S')) ref.remove_prefix(1);
  size_t n = 0;
  auto [end, ec] = std::from_chars(ref.data(), ref.data() + ref.size(), n);
  // The whole rest must be a number: "S", "S3x" and a number too large for size_t all give null,
  // while "3" and "S03" are accepted.
  if (ec != std::errc() || end != ref.data() + ref.size() || ref.empty()) return nullptr;
  if (n < 1 || n > order_.size()) return nullptr;
  return &pages_.at(order_[n - 1]);
}

const SourcePage* Evidence::Page(const Citation& c) const {
  auto it = pages_.find(c);
  return it == pages_.end() ? nullptr : &it->second;
}

}  // namespace ostrel::agent
