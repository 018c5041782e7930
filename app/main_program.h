// The run of the program: banner, settings, replacing the log by its
// minimized copy, and the summary.
#pragma once

#include <cstdint>
#include <string_view>

#include "app/fatal_error.h"
#include "app/log_replacement.h"
#include "runtime/counted_string.h"

namespace kestravo {

// Starts the runtime modules on the installed host and zeroes the program's
// state; RunProgram then does the whole run and never returns.
void StartProgram();
[[noreturn]] void RunProgram();

void ShowBanner();

// SizeAfter as a percentage saved of SizeBefore, rounded; 0 for an empty log.
int32_t SavedPercent(int64_t before, int64_t after);
void WriteSummary();

}  // namespace kestravo
