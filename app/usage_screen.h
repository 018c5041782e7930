// The help screen: 24 lines, Russian text in code page 866; and the
// answers to --help and --version.
#pragma once

#include <string_view>

#include "app/outcome.h"
#include "runtime/counted_string.h"

namespace kestravo {

constexpr int kUsageLineCount = 24;

// The program's name and version, the banner's first line.
constexpr std::string_view kProgramTitle = "KESTRAVO V2.0  T-Mail log minimizer";

// Line `index` (0-based) of the help screen in code page 866.
CountedString UsageLine(int index);
CountedString Cp866FromUtf8(const char8_t* text);

// Writes the help screen to the console: the run is done (exit code 0).
Outcome ShowUsage();

// --help: the usage on standard output, in English, or the help screen
// when the user reads Russian; the run is done.
Outcome ShowHelp();
// --version: name, version and licence on standard output; the run is done.
Outcome ShowVersion();

}  // namespace kestravo
