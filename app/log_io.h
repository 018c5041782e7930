// Line transfer on the two logs with every failure examined: a failed read
// or write ends the program with the run-time error report, after the log
// has been put back.
#pragma once

#include "runtime/counted_string.h"
#include "runtime/termination.h"
#include "runtime/text_file.h"

namespace kestravo {

// One line of the old log, or vacant when the log was at its end.
struct LogLine {
  CountedString text;
  bool vacant = true;
};

// Reads the next line of InLog into `line` (vacant at the end of InLog).
void ReadLogLine(LogLine& line, FaultSite site);
// Writes a line that is not vacant to OutLog.
void WriteLogLine(const LogLine& line, FaultSite site);
void WriteLogText(const CountedString& text, FaultSite site);
// TextEof of InLog, guarded.
bool InLogAtEnd(FaultSite site);

}  // namespace kestravo
