/*
 * Passes a turn's progress events to a sink stored in the context, and groups read pages by
 * document for display. WithEvents stores the sink, WithStep wraps it in one that adds a step
 * number, and EmitEvent calls whichever sink the given context holds. Events of a step must
 * therefore be emitted with the context WithStep returned.
 */
#include "agent/events.h"

#include <string>
#include <unordered_map>
#include <utility>

namespace ostrel::agent {

namespace {
const base::ContextKey<EventSink> kEventSinkKey;
}  // namespace

base::Context WithEvents(const base::Context& ctx, EventSink sink) {
  return base::WithValue(ctx, kEventSinkKey, std::move(sink));
}

void EmitEvent(const base::Context& ctx, const Event& event) {
  const EventSink* sink = ctx.Value(kEventSinkKey);
  if (sink != nullptr && *sink) (*sink)(event);
}

base::Context WithStep(const base::Context& ctx, int64_t step) {
  const EventSink* sink = ctx.Value(kEventSinkKey);
  if (sink == nullptr || !*sink) return ctx;
  // Copied into the new sink, so that sink does not depend on ctx staying alive. With nested calls
  // the innermost stamp wins: the later wrapper runs first and the earlier one then overwrites its
  // step.
  EventSink inner = *sink;
  return base::WithValue(ctx, kEventSinkKey, EventSink([inner, step](const Event& e) {
                           Event stamped = e;
                           stamped.step = step;
                           inner(stamped);
                         }));
}

std::vector<EventSource> EventSources(std::span<const SourcePage> pages) {
  std::vector<EventSource> out;
  std::unordered_map<std::string, size_t> at;
  for (const SourcePage& p : pages) {
    // The value is the index the source will have in out. Pages A0, B4, A2 give A with pages 1 and
    // 3, then B with page 5.
    auto [it, fresh] = at.try_emplace(p.citation.document_id, out.size());
    if (fresh) {
      EventSource s;
      s.document_id = p.citation.document_id;
      s.document_name = p.document_name;
      s.kind = p.kind;
      s.url = p.url;
      s.provider = p.provider;
      out.push_back(std::move(s));
    }
    out[it->second].page_numbers.push_back(static_cast<int64_t>(p.citation.page_index) + 1);
  }
  return out;
}

}  // namespace ostrel::agent
