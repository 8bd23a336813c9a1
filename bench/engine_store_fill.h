// The state store of the conversation-read benchmarks: 10,000 conversations of one turn each
// (one in seven waiting on a tool call) and one conversation of 200 answered turns
// (800-character answer and block, one citation, two steps with a source).
#pragma once

#include <string>

#include "engine/conversations.h"
#include "engine/store.h"

namespace ostrel::engine::bench {

inline const Owner kOwner{"u-1", "0a000000-0000-4000-8000-00000000000a"};
inline constexpr int kConversations = 10'000;
inline constexpr int kTurns = 200;

// The same statements the store runs.
inline constexpr char kListSql[] =
    "SELECT c.id, c.title, c.updated_at, c.shared, c.removed, c.owner_id, "
    "COALESCE((SELECT t.finished FROM turns t WHERE t.user_id = c.user_id "
    "AND t.conversation_id = c.id ORDER BY t.position DESC LIMIT 1), '{}') "
    "FROM conversations c WHERE c.organization_id = ? AND c.user_id = ? "
    "ORDER BY c.updated_at DESC";
inline constexpr char kTurnsSql[] =
    "SELECT id, question, answer, failed, model_id, mode, answered_at, skill_names, "
    "suggestions, steps, finished FROM turns WHERE conversation_id = ? AND user_id = ? "
    "ORDER BY position";

// Fills the store; returns the id of the conversation of 200 turns.
inline std::string Fill(Store& store) {
  namespace ev1 = ostrel::engine::v1;
  auto ctx = base::Context::Background();
  (void)store.db().Write(ctx, [&](db::Conn& c) -> base::Status {
    for (int i = 0; i < kConversations; ++i) {
      std::string id = "conv-" + std::to_string(i);
      (void)c.Run(
          "INSERT INTO conversations (id, organization_id, user_id, title, updated_at, "
          "owner_id) VALUES (?, ?, ?, ?, ?, ?)",
          id, kOwner.organization, kOwner.user, "Conversation about invoices " + id, i,
          kOwner.user);
      (void)c.Run(
          "INSERT INTO turns (id, user_id, conversation_id, position, question, answer, "
          "finished) "
          "VALUES (?, ?, ?, 0, 'q', 'a', ?)",
          "turn-" + std::to_string(i), kOwner.user, id,
          i % 7 == 0 ? R"({"pending":{"tool":"delete_file"}})" : "{}");
    }
    return {};
  });
  std::string long_conversation = *CreateConversation(ctx, store, kOwner, "Long");
  for (int i = 0; i < kTurns; ++i) {
    auto turn =
        *AddTurn(ctx, store, kOwner, long_conversation,
                 {.question = "Which invoices of supplier " + std::to_string(i) + " are unpaid?",
                  .skill_names = {"books"}});
    ev1::Finished f;
    f.set_answer(std::string(800, 'x'));
    auto* b = f.add_blocks();
    b->set_markdown(std::string(800, 'x'));
    b->add_citations(0);
    auto* cite = f.add_citations();
    cite->set_file_id("file-1");
    cite->set_name("invoice.pdf");
    cite->set_page(2);
    ev1::Step step;
    step.set_number(1);
    step.set_stage("search");
    step.set_detail("unpaid invoices");
    *step.add_sources() = *cite;
    (void)FinishTurn(ctx, store, kOwner, turn, f, {step, step});
  }
  return long_conversation;
}

}  // namespace ostrel::engine::bench
