// Filling a card from a document of any length: the model reads the first two pages, the last
// and the two others richest in dates and sums; when its card lacks a total or a date, it is
// asked again with further pages and the missing values are taken from those answers.
//
//   auto card = ingest::ReadCard(ctx, path, pages, [&](const base::Context& c, std::string_view in)
//   {
//     return AskModel(c, in);  // CardRequest, Complete, CardFromReply
//   });
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ingest/card.h"

namespace ostrel::ingest {

inline constexpr size_t kCardPages = 5;         // pages of the first input
inline constexpr size_t kCardPageRunes = 3000;  // code points of one page in an input
inline constexpr size_t kMaxCardRereads = 10;   // further inputs at most

// Turns one input text into a card; called one call at a time.
using CardFill = std::function<base::Result<Card>(const base::Context&, std::string_view input)>;

// The pages of the first input, by number.
std::vector<CardPage> PickCardPages(std::span<const CardPage> pages);
// The input text of the picked pages, after "Document: <path>".
std::string CardInput(std::string_view path, std::span<const CardPage> pages);
// The input text of a list of pages as given.
std::string CardPagesInput(std::string_view path, std::span<const CardPage> pages);
// The reread texts: the first two pages, then a run of three pages not picked, at most ten.
std::vector<std::string> CardRereads(std::string_view path, std::span<const CardPage> pages);

// The first card, with the total (and net and reverses) and the date taken from rereads when it
// lacks them. The first fill's error fails it; a failing reread ends the rereads silently.
base::Result<Card> ReadCard(const base::Context& ctx, std::string_view path,
                            std::span<const CardPage> pages, const CardFill& fill);

}  // namespace ostrel::ingest
