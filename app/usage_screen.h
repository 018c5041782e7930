// The help screen: 24 lines, Russian text in code page 866; and the
// answers to --help and --version.
#pragma once

#include <string_view>

#include "runtime/counted_string.h"

namespace kestravo {

constexpr int kUsageLineCount = 24;

// The program's name and version, the banner's first line.
constexpr std::string_view kProgramTitle = "KESTRAVO V2.0  T-Mail log minimizer";

// Line `index` (0-based) of the help screen in code page 866.
CountedString UsageLine(int index);
CountedString Cp866FromUtf8(const char8_t* text);

// Writes the help screen to the console and ends the program with exit code 0.
[[noreturn]] void ShowUsage();

// --help: the usage on standard output, in English, or the help screen
// when the user reads Russian; exit code 0.
[[noreturn]] void ShowHelp();
// --version: name, version and licence on standard output; exit code 0.
[[noreturn]] void ShowVersion();

}  // namespace kestravo
