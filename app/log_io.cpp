/*
 * Reads InLog and writes OutLog line by line, and hands a failed status to RuntimeFault with the
 * caller's site. A line read at the end is marked vacant, and writing it does nothing.
 */
#include "app/log_io.h"

#include "app/fatal_error.h"
#include "app/log_replacement.h"
#include "runtime/file_access.h"
#include "runtime/io_status.h"

namespace kestravo {

bool InLogAtEnd(FaultSite site) {
  bool atEnd = TextEof(InLog);
  IoCheck(site);
  return atEnd;
}

void ReadLogLine(LogLine& line, FaultSite site) {
  if (InLogAtEnd(site)) {
    line.vacant = true;
    // An empty line has length 0 too; only vacant tells the two apart.
    line.text.len = 0;
    return;
  }
  line.vacant = false;
  // A failed read would silently shorten the new log: stop instead.
  int status = ReadLine(InLog, line.text);
  if (status != 0) RuntimeFault(status, site);
}

void WriteLogText(const CountedString& text, FaultSite site) {
  int status = WriteLine(OutLog, text);
  if (status != 0) RuntimeFault(status, site);
}

void WriteLogLine(const LogLine& line, FaultSite site) {
  if (!line.vacant) WriteLogText(line.text, site);
}

}  // namespace kestravo
