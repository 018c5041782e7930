// What the tests of the program's steps share: a run of their own, and the
// end a step's outcome gives it.
#pragma once

#include <memory>

#include "app/main_program.h"

namespace kestravo {

// A fresh run; on the heap, as its files' buffers are large.
inline std::unique_ptr<Run> NewRun() { return std::make_unique<Run>(); }

// -1 when `outcome` lets the run go on; else the exit code the run ends
// with, its report written as the program writes it.
inline int ExitOf(Run& run, const Outcome& outcome) {
  return outcome.Ok() ? -1 : EndRun(run, outcome);
}

}  // namespace kestravo
