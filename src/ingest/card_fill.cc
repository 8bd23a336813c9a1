/*
 * Chooses which pages of a document the model sees and merges its answers into one card. The first
 * input holds the opening pages, the last page and those with the most facts; rereads walk through
 * the others in order. ReadCard calls the fill for the first input, then for rereads only while
 * the total or the date is missing.
 */
#include "ingest/card_fill.h"

#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "runes/runes.h"

namespace ostrel::ingest {
namespace {

// What counts as a fact of a page: a date, a currency sign or code, an amount with cents.
const RE2& CardFacts() {
  // Compiled once and never destroyed. The alternatives are tried in order at each position, so
  // 12/05/2024 counts once, as a date.
  static const RE2* re = new RE2(
      R"(\d{1,4}[/.-]\d{1,2}[/.-]\d{1,4}|[€$£]|\b(?:EUR|USD|GBP|CHF)\b|\d[\d.,]*[.,]\d{2}\b)");
  return *re;
}

size_t FactCount(std::string_view text) {
  size_t n = 0;
  re2::StringPiece in(text.data(), text.size());
  while (RE2::FindAndConsume(&in, CardFacts())) {
    ++n;
    if (in.empty()) break;
  }
  return n;
}

}  // namespace

std::vector<CardPage> PickCardPages(std::span<const CardPage> pages) {
  std::vector<CardPage> chosen(pages.begin(), pages.begin() + std::min<size_t>(2, pages.size()));
  std::vector<CardPage> remaining(pages.begin() + chosen.size(), pages.end());
  if (!remaining.empty()) {
    // The last page is taken before the counting, so it has its place however few facts it holds.
    chosen.push_back(remaining.back());
    remaining.pop_back();
  }
  std::vector<std::pair<size_t, const CardPage*>> counted;
  // The pointers lead into `remaining`, which must not change from here on.
  for (const CardPage& p : remaining) counted.push_back({FactCount(p.text), &p});
  // Stable, so pages with equal counts keep document order and the earlier one wins.
  std::stable_sort(counted.begin(), counted.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [n, p] : counted) {
    if (chosen.size() >= kCardPages) break;
    chosen.push_back(*p);
  }
  // Back to document order, since pages were added as first two, last, richest.
  std::stable_sort(chosen.begin(), chosen.end(),
                   [](const CardPage& a, const CardPage& b) { return a.number < b.number; });
  return chosen;
}

std::string CardPagesInput(std::string_view path, std::span<const CardPage> pages) {
  std::string out = "Document: " + std::string(path) + "\n";
  for (const CardPage& p : pages) {
    out += "\n[page_index " + std::to_string(p.number) + "]\n";
    out += runes::Truncate(p.text, kCardPageRunes);
    out += "\n";
  }
  return out;
}

std::string CardInput(std::string_view path, std::span<const CardPage> pages) {
  return CardPagesInput(path, PickCardPages(pages));
}

std::vector<std::string> CardRereads(std::string_view path, std::span<const CardPage> pages) {
  // Pages are told apart by number, so the numbers must be distinct.
  std::set<int64_t> picked;
  for (const CardPage& p : PickCardPages(pages)) picked.insert(p.number);
  std::vector<CardPage> left;
  for (const CardPage& p : pages) {
    if (!picked.contains(p.number)) left.push_back(p);
  }
  std::vector<std::string> rereads;
  // With 50 pages and no facts, 0, 1, 2, 3 and 49 are picked; the ten runs then cover 4 to 33, and
  // 34 to 48 are not shown.
  for (size_t at = 0; at < left.size() && rereads.size() < kMaxCardRereads; at += 3) {
    std::vector<CardPage> shown(pages.begin(), pages.begin() + std::min<size_t>(2, pages.size()));
    shown.insert(shown.end(), left.begin() + at, left.begin() + std::min(at + 3, left.size()));
    rereads.push_back(CardPagesInput(path, shown));
  }
  return rereads;
}

base::Result<Card> ReadCard(const base::Context& ctx, std::string_view path,
                            std::span<const CardPage> pages, const CardFill& fill) {
  auto card = fill(ctx, CardInput(path, pages));
  if (!card) return card;
  for (const std::string& reread : CardRereads(path, pages)) {
    // Tested before each call, so a first card with both values costs no second call.
    if (card->total && !card->date.empty()) break;
    auto more = fill(ctx, reread);
    if (!more) break;
    // The three are taken together, so net and reverses belong to the same answer as the total,
    // even where the first card had a net of its own.
    if (!card->total && more->total) {
      card->total = more->total;
      card->net = more->net;
      card->reverses = more->reverses;
    }
    if (card->date.empty()) {
      card->date = more->date;
      card->date_page = more->date_page;
    }
  }
  return card;
}

}  // namespace ostrel::ingest
