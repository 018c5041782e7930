// The run of the program: banner, settings, replacing the log by its
// minimized copy, the summary, and the run's one end.
#pragma once

#include <cstdint>

#include "app/outcome.h"
#include "app/run.h"

namespace kestravo {

// Does the whole run on the installed host and gives its exit code: the
// run's state is `run`, fresh; the console starts afresh.
int RunProgram(Run& run);
// The same on a run of its own.
int RunProgram();

// Ends the run with `outcome`: puts back what must go back, once, writes
// the report the outcome calls for and lets the console go. The exit code.
int EndRun(Run& run, const Outcome& outcome);

Outcome ShowBanner();

// `after` as a percentage saved of `before`, rounded; 0 for an empty log. A
// run-time error when the sum cannot be done.
Outcome SavedPercent(int64_t before, int64_t after, int32_t& percent);
Outcome WriteSummary(const Replacement& r);

}  // namespace kestravo
