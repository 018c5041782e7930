// The one pass that copies the log and leaves out EMSI detail and the inner
// lines of Calling and Polling runs.
#pragma once

#include "runtime/counted_string.h"

namespace kestravo {

// Copies InLog from its current position to OutLog.
void MinimizationPass();

// Whether `line` holds `keyword` with its leftmost occurrence at column 16.
bool KeywordAt16(const CountedString& line, const CountedString& keyword);

}  // namespace kestravo
