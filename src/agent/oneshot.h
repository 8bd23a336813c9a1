// The one-shot model calls around a turn: follow-up suggestions after an answer, a summary of
// the older part of a long conversation, and a conversation's title.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/types.h"
#include "base/context.h"
#include "base/error.h"
#include "llm/message.h"
#include "llm/model.h"

namespace ostrel::agent {

inline constexpr auto kSuggestionsTimeout = std::chrono::seconds(15);
inline constexpr size_t kMaxSuggestions = 3;
inline constexpr size_t kMaxSuggestionRunes = 100;
// Conversation text a turn keeps in full (the turn's history window).
inline constexpr size_t kAskHistoryBytes = 60000;
// Conversation text left unsummarized when a summary is made.
inline constexpr size_t kHistoryKeptBytes = 30000;
// Most conversation text given to one summary call.
inline constexpr size_t kSummaryInputBytes = 200000;
inline constexpr auto kSummaryTimeout = std::chrono::seconds(60);
inline constexpr size_t kMaxSummaryRunes = 8000;
inline constexpr auto kTitleTimeout = std::chrono::seconds(30);
inline constexpr size_t kMaxTitleRunes = 120;

// Up to three follow-up requests for the answer; none (and no error) when the reply holds no
// usable list.
base::Result<std::vector<std::string>> Suggestions(const base::Context& ctx, llm::Completer& llm,
                                                   std::string_view question,
                                                   std::string_view answer);

// The suggestions in a reply: the strings of the JSON array from its first "[" to its last "]",
// with white space collapsed, without empty, too long or repeated ones, at most three.
std::vector<std::string> ParseSuggestions(std::string_view reply);

// The history with a new summary when the unsummarized messages no longer fit the turn's
// window; the history unchanged (and no model call) while they fit.
base::Result<History> Compact(const base::Context& ctx, llm::Completer& llm, const History& history,
                              std::span<const llm::Message> messages);

// A title for the conversation that starts with the question.
base::Result<std::string> Title(const base::Context& ctx, llm::Completer& llm,
                                std::string_view question);

// The text as a title: white space collapsed to single blanks, trimmed, shortened to 120 code
// points.
std::string ConversationTitle(std::string_view text);

// Where the recent part of the messages begins: the most recent messages whose contents fit in
// `size` bytes, moved forward to a "user" message (the end when there is none).
size_t RecentHistory(std::span<const llm::Message> messages, size_t size);

}  // namespace ostrel::agent
