// Counts the heap bytes a benchmark holds, so that it can report its peak beside its time.
#pragma once

#include <cstddef>

namespace ostrel::bench {

// Bytes allocated and not yet freed, and the highest value since the last ResetPeak.
size_t LiveBytes();
size_t PeakBytes();
void ResetPeak();

}  // namespace ostrel::bench
