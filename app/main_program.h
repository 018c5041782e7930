// The run of the program: banner, settings, replacing the log by its
// minimized copy, and the summary.
#pragma once

#include <cstdint>
#include <string_view>

#include "app/log_replacement.h"
#include "runtime/counted_string.h"

namespace kestravo {

// Starts the runtime modules on the installed host and zeroes the program's
// state; RunProgram then does the whole run and never returns.
void StartProgram();
[[noreturn]] void RunProgram();

void ShowBanner();
// Puts the log back as far as the replacement had got, reports the message
// and ends the program with exit code 1.
[[noreturn]] void FatalError(const CountedString& message);
[[noreturn]] void FatalError(std::string_view message);
// FatalError with `before`, then `name` in double quotes, then `after`, at
// full length however long the name (at most 255 bytes) is.
[[noreturn]] void FatalErrorNaming(std::string_view before, std::string_view name,
                                   std::string_view after = {});
// The access-denied error for a log whose name, or its backup's, would not
// fit in a name; it names the log as the command line gave it.
[[noreturn]] void LogNameTooLong();

// SizeAfter as a percentage saved of SizeBefore, rounded; 0 for an empty log.
int32_t SavedPercent(int64_t before, int64_t after);
void WriteSummary();

}  // namespace kestravo
