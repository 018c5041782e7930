// The help screen: 24 lines, Russian text in code page 866.
#pragma once

#include "runtime/counted_string.h"

namespace kestravo {

constexpr int kUsageLineCount = 24;

// Line `index` (0-based) of the help screen in code page 866.
CountedString UsageLine(int index);
CountedString Cp866FromUtf8(const char8_t* text);

// Writes the help screen to the console and ends the program with exit code 0.
[[noreturn]] void ShowUsage();

}  // namespace kestravo
