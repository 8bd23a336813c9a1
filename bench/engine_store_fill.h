// The state store of the conversation-read benchmarks: 10,000 conversations of one turn each
// (one in seven waiting on a tool call) and one conversation of 200 answered turns
// (800-character answer and block, one citation, two steps with a source).
#pragma once

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/conversations.h"
#include "engine/store.h"

namespace ostrel::engine::bench {

inline const Owner kOwner{"u-1", "0a000000-0000-4000-8000-00000000000a"};
inline constexpr int kConversations = 10'000;
inline constexpr int kTurns = 200;

// The same statement GetConversation runs.
inline constexpr char kTurnsSql[] =
    "SELECT id, question, answer, failed, model_id, mode, answered_at, skill_names, "
    "suggestions, steps, finished FROM turns WHERE conversation_id = ? AND user_id = ? "
    "ORDER BY position";

// One statement of a baseline with the texts bound to its parameters in order.
struct BareStep {
  std::string sql;
  std::vector<std::string> params;
};

// Statements run bare through the sqlite3 library on a store's file, in one read transaction
// as the store runs them: every row stepped, every column read as what it holds.
class Bare {
 public:
  Bare(const std::string& path, std::vector<BareStep> steps) : steps_(std::move(steps)) {
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
    for (const BareStep& step : steps_) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db_, step.sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) std::abort();
      stmts_.push_back(stmt);
    }
  }
  ~Bare() {
    for (sqlite3_stmt* stmt : stmts_) sqlite3_finalize(stmt);
    sqlite3_close(db_);
  }

  // The rows of the last statement.
  size_t Run() {
    sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
    size_t rows = 0;
    int64_t sum = 0;
    for (size_t i = 0; i < stmts_.size(); ++i) {
      sqlite3_stmt* stmt = stmts_[i];
      const auto& params = steps_[i].params;
      for (size_t p = 0; p < params.size(); ++p) {
        sqlite3_bind_text(stmt, static_cast<int>(p + 1), params[p].c_str(), -1, SQLITE_STATIC);
      }
      rows = 0;
      const int columns = sqlite3_column_count(stmt);
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        ++rows;
        for (int c = 0; c < columns; ++c) {
          if (sqlite3_column_type(stmt, c) == SQLITE_INTEGER) {
            sum += sqlite3_column_int64(stmt, c);
          } else {
            benchmark::DoNotOptimize(sqlite3_column_text(stmt, c));
            sum += sqlite3_column_bytes(stmt, c);
          }
        }
      }
      sqlite3_reset(stmt);
    }
    sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    benchmark::DoNotOptimize(sum);
    return rows;
  }

 private:
  sqlite3* db_ = nullptr;
  std::vector<BareStep> steps_;
  std::vector<sqlite3_stmt*> stmts_;
};

// The statements of ListConversations.
inline std::vector<BareStep> BareList() {
  return {{WaitingConversationsSql(), {kOwner.user}},
          {kListConversationsSql, {kOwner.organization, kOwner.user}}};
}
inline std::vector<BareStep> BareTurns(const std::string& conversation) {
  return {{kTurnsSql, {conversation, kOwner.user}}};
}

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
