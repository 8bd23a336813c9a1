// Progress of a turn: the event sink travels in the context; a tool's own events take the number
// of its step; a step's pages are grouped by document for display.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "agent/types.h"
#include "base/context.h"

namespace ostrel::agent {

// The context that carries `sink`. The caller sets it once per turn, before Run.
base::Context WithEvents(const base::Context& ctx, EventSink sink);

// Delivers the event to the context's sink, on the calling thread; nothing without a sink.
void EmitEvent(const base::Context& ctx, const Event& event);

// A context whose sink stamps every event with `step` before passing it on; ctx itself when it
// carries no sink.
base::Context WithStep(const base::Context& ctx, int64_t step);

// One source per distinct document, in order of first appearance, with the page number (index
// plus 1) of every page of it in order, repeats included.
std::vector<EventSource> EventSources(std::span<const SourcePage> pages);

}  // namespace ostrel::agent
