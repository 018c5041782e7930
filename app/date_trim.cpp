#include "app/date_trim.h"

#include "app/log_io.h"
#include "app/main_program.h"
#include "app/settings.h"
#include "runtime/counted_string.h"
#include "runtime/parse_number.h"
#include "runtime/termination.h"

namespace kestravo {

namespace {

constexpr FaultSite kSiteTrim = Site(0x0004, 0x0010);

bool IsLeapYear(uint16_t year) {
  if (year % 4 != 0) return false;
  if (year % 4000 == 0) return false;
  if (year % 100 != 0) return true;
  return year % 400 == 0;
}

// A date column as a number 0..255; false when it is not one (a negative
// value or one above 255 counts as not a number).
bool DateColumn(const CountedString& line, int from, uint8_t& out) {
  IntParse p = ParseInt(StrCopy(line, from, 2));
  out = 0;
  if (p.errorPos != 0 || p.value < 0 || p.value > 255) return false;
  out = static_cast<uint8_t>(p.value);
  return true;
}

bool KeepLine(const CountedString& line) {
  uint8_t month = 0, day = 0;
  if (!DateColumn(line, 4, month)) return false;
  DateColumn(line, 1, day);  // a day that is no number counts as 0
  bool keep = false;
  if (month > Settings.CutMonth) {
    keep = true;
  } else if (month == Settings.CutMonth) {
    keep = day >= Settings.CutDay;
  }
  if (keep && !Settings.SaveFut) {
    bool afterToday = month > Settings.TodayMonth ||
                      (month == Settings.TodayMonth && day > Settings.TodayDay);
    if (afterToday) keep = false;
  }
  return keep;
}

}  // namespace

uint8_t DaysInMonth(uint8_t month, uint16_t year) {
  switch (month) {
    case 4: case 6: case 9: case 11: return 30;
    case 2: return IsLeapYear(year) ? 29 : 28;
    default: return 31;
  }
}

void ComputeCutOffFor(int32_t days, const Date& today) {
  Settings.CutDay = 0;
  if (days <= 0) return;
  Settings.CutMonth = today.month;
  Settings.CutDay = today.day;
  Settings.TodayMonth = today.month;
  Settings.TodayDay = today.day;
  uint16_t year = today.year;
  int32_t remaining = days - 1;  // today is the first day kept
  while (remaining >= 1) {
    if (Settings.CutDay > remaining) {
      Settings.CutDay = static_cast<uint16_t>(Settings.CutDay - remaining);
      remaining = 0;
      break;
    }
    if (Settings.CutMonth == 1) {
      if (year == 1) FatalError(Str("value <SaveDays> too big"));
      --year;
      Settings.CutMonth = 12;
    } else {
      --Settings.CutMonth;
    }
    remaining -= Settings.CutDay;
    Settings.CutDay = DaysInMonth(static_cast<uint8_t>(Settings.CutMonth), year);
  }
}

void TrimHead() {
  LogLine line;
  bool keep = false;
  do {
    PollInterrupt();
    ReadLogLine(line, kSiteTrim);
    if (line.vacant) break;
    keep = KeepLine(line.text);
  } while (!keep && !InLogAtEnd(kSiteTrim));
  if (keep) WriteLogLine(line, kSiteTrim);
}

}  // namespace kestravo
