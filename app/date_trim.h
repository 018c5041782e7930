// Keeping the last nn days: the cut-off date and trimming the log's head.
#pragma once

#include <cstdint>

#include "app/outcome.h"
#include "runtime/host.h"

namespace kestravo {

struct SettingsRecord;

uint8_t DaysInMonth(uint8_t month, uint16_t year);

// Sets CutMonth/CutDay (and today's date) in `settings` for keeping `days`
// days up to and including `today`; CutDay stays 0 for days <= 0. A fatal
// error, "value <SaveDays> too big", when the cut-off would fall before 1
// January of year 1.
Outcome ComputeCutOffFor(int32_t days, const Date& today, SettingsRecord& settings);

// What tells the lines of the log's head that are kept from those that go,
// by day and month: [month][day].
struct HeadRule {
  bool saveFuture = false;
  bool kept[13][32] = {};    // the days of the window, the cut-off to today
  bool future[13][32] = {};  // dates taken to lie after today, outside the window
};

HeadRule HeadRuleOf(const SettingsRecord& settings);

// Whether a line of the head, `len` bytes at `text`, is kept: dated on a
// day of the window or, when the rule saves them, after today. `dated` becomes true when the line
// carries a day and a month that could be a date.
bool KeepHeadLine(const unsigned char* text, uint32_t len, const HeadRule& rule, bool& dated);

}  // namespace kestravo
