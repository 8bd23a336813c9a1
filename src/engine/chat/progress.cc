/*
 * Turns the agent's events into messages on the turn's stream and keeps the latest state of each
 * step. An event is handled in a fixed order: a discard first, then a plan, which ends the
 * handling, then answer text, then the step. One lock covers both the state and the sends, so
 * messages from several tool threads leave in the order their state changed.
 */
#include "engine/chat/progress.h"

#include <google/protobuf/util/message_differencer.h>

#include "agent/builder.h"

namespace ostrel::engine::chat {

void TurnProgress::OnEvent(const agent::Event& event) {
  std::lock_guard lock(mu_);
  if (event.discard) {
    written_.clear();
    v1::SendMessageResponse r;
    r.set_text("");
    out_.Send(r);
  }
  if (!event.plan.empty()) {
    v1::SendMessageResponse r;
    for (const agent::PlanStep& s : event.plan) {
      v1::PlanStep* p = r.mutable_plan()->add_steps();
      p->set_title(s.title);
      p->set_status(s.status);
    }
    out_.Send(r);
    return;
  }
  // Replaces what was written instead of adding to it, since a text message carries the whole
  // answer so far.
  if (event.answer) written_ = agent::HistoryText(*event.answer);
  if (event.stage == agent::kStageWriting && (event.answer || !event.writing.empty())) {
    v1::SendMessageResponse r;
    if (!written_.empty() && !event.writing.empty()) {
      r.set_text(written_ + "\n\n" + event.writing);
    } else {
      r.set_text(written_ + event.writing);
    }
    out_.Send(r);
  }
  auto [step, changed] = Update(event);
  if (changed) {
    v1::SendMessageResponse r;
    *r.mutable_step() = std::move(step);
    out_.Send(r);
  }
}

std::pair<v1::Step, bool> TurnProgress::Update(const agent::Event& event) {
  if (event.step <= 0) return {v1::Step{}, false};
  uint32_t number = static_cast<uint32_t>(event.step);
  v1::Step step;
  step.set_number(number);
  step.set_stage(event.stage);
  step.set_detail(event.detail);
  step.set_result(event.result);
  step.set_done(event.done);
  step.set_failed(event.failed);
  step.set_failure_code(event.failure_code);
  if (!event.sources.empty() && cite_) *step.mutable_sources() = cite_(event.sources);
  auto it = by_step_.find(number);
  if (it == by_step_.end()) {
    by_step_.emplace(number, step);
    return {step, true};
  }
  // `before` refers into the map, so the comparison must come before the new step overwrites it.
  const v1::Step& before = it->second;
  if (step.detail().empty()) step.set_detail(before.detail());
  if (step.result().empty()) step.set_result(before.result());
  if (step.sources().empty()) *step.mutable_sources() = before.sources();
  // Once done or failed, a step stays so, even if a later event leaves the flag false.
  step.set_done(step.done() || before.done());
  step.set_failed(step.failed() || before.failed());
  bool changed = !google::protobuf::util::MessageDifferencer::Equals(step, before);
  it->second = step;
  return {step, changed};
}

std::vector<v1::Step> TurnProgress::Steps() const {
  std::lock_guard lock(mu_);
  std::vector<v1::Step> out;
  out.reserve(by_step_.size());
  for (const auto& [number, step] : by_step_) out.push_back(step);
  return out;
}

}  // namespace ostrel::engine::chat
