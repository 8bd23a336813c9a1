// The agent's event sink of one chat turn: its events become the stream's Step, Plan and Text
// events, and the turn's steps are kept for the store. The agent may emit from several tool
// threads at once.
//
//   TurnProgress progress(stream, cite);
//   auto ctx = agent::WithEvents(turn_ctx, [&](const agent::Event& e) { progress.OnEvent(e); });
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/types.h"
#include "engine/chat/turn_stream.h"
#include "ostrel/engine/v1/chat_service.pb.h"

namespace ostrel::engine::chat {

class TurnProgress {
 public:
  using Cite = std::function<google::protobuf::RepeatedPtrField<v1::Citation>(
      const std::vector<agent::EventSource>& sources)>;

  TurnProgress(TurnStream& out, Cite cite) : out_(out), cite_(std::move(cite)) {}

  void OnEvent(const agent::Event& event);
  // Every step kept, ordered by number.
  std::vector<v1::Step> Steps() const;

 private:
  // The step after the event, and whether it differs from the one kept before.
  std::pair<v1::Step, bool> Update(const agent::Event& event);

  TurnStream& out_;
  Cite cite_;
  mutable std::mutex mu_;  // guards by_step_ and written_
  std::map<uint32_t, v1::Step> by_step_;
  std::string written_;
};

}  // namespace ostrel::engine::chat
