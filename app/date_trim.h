// Keeping the last nn days: the cut-off date and trimming the log's head.
#pragma once

#include <cstdint>

#include "runtime/host.h"

namespace kestravo {

class CmdLine;

uint8_t DaysInMonth(uint8_t month, uint16_t year);

// Sets CutMonth/CutDay (and today's month and day) in Settings for keeping
// `days` days up to and including `today`; CutDay stays 0 for days <= 0.
// Ends the program with "value <SaveDays> too big" when the cut-off would
// fall before 1 January of year 1.
void ComputeCutOffFor(int32_t days, const Date& today);

// The cut-off for the parser's SaveDays: value and today's date.
void ComputeCutOff(CmdLine& parser);

// Drops head lines of InLog older than the cut-off (and, unless SaveFut,
// dated after today) and writes the first line to keep to OutLog. A log
// that has lines but none with a day and month in columns 1-5 ends the
// program through FatalError, which puts the old log back.
void TrimHead();

}  // namespace kestravo
