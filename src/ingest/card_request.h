// The "save_card" tool and the request that asks a model to fill a card, and the reading of
// its reply into a cleaned card.
//
//   ingest::CardAsk ask = ingest::CardRequest(ingest::CardInput(path, pages));
//   auto reply = completer.Complete(ctx, ask.messages, ask.tools, {});
//   auto card = ingest::CardFromReply(*reply, shown_pages);
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ingest/card.h"
#include "llm/message.h"

namespace ostrel::ingest {

inline constexpr std::string_view kCardToolName = "save_card";

// The JSON Schema of the tool's parameters, as JSON text (made once).
const std::string& CardSchema();

struct CardAsk {
  std::vector<llm::Message> messages;  // the card prompt, then the input
  std::vector<llm::Tool> tools;        // "save_card"
};
CardAsk CardRequest(std::string_view input);

// ParseCard of the reply's first tool call, whatever its name; kErrNoCard without tool calls.
base::Result<Card> CardFromReply(const llm::Message& reply, std::span<const CardPage> shown);
// The card of the tool's arguments, cleaned: unknown types, kinds and roles mapped to "other",
// "organization" and "other", entries on pages not shown dropped, invalid dates cleared, texts
// and lists cut to their limits. kErrNoCard when the arguments do not decode as a card.
base::Result<Card> ParseCard(std::string_view arguments, std::span<const CardPage> shown);

}  // namespace ostrel::ingest
