#include "app/date_trim.h"

#include "app/fatal_error.h"
#include "app/log_io.h"
#include "app/log_replacement.h"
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

// The month and day of each of the days kept, from the cut-off up to today:
// a log's dates carry no year, so at the turn of the year this is how a
// line of the new January is known to be no older than the cut-off.
struct DaysKept {
  bool date[13][32] = {};  // [month][day]
};

bool Before(int year, int month, int day, int year2, int month2, int day2) {
  if (year != year2) return year < year2;
  if (month != month2) return month < month2;
  return day < day2;
}

// Marks the days from today back to the cut-off. Once every date of a year
// is marked, a leap day included, the rest of a longer walk would mark
// nothing new: the walk never goes back more than nine years.
DaysKept MarkDaysKept() {
  DaysKept kept;
  int unmarked = 366;
  int year = Settings.TodayYear, month = Settings.TodayMonth, day = Settings.TodayDay;
  while (unmarked > 0 && month >= 1 && month <= 12 && day >= 1 && day <= 31 &&
         !Before(year, month, day, Settings.CutYear, Settings.CutMonth, Settings.CutDay)) {
    if (!kept.date[month][day]) {
      kept.date[month][day] = true;
      --unmarked;
    }
    if (--day == 0) {
      if (--month == 0) {
        month = 12;
        --year;
      }
      day = DaysInMonth(static_cast<uint8_t>(month), static_cast<uint16_t>(year));
    }
  }
  return kept;
}

// Whether a head line is kept; `dated` becomes true when the line carries a
// day and a month that could be a date.
bool KeepLine(const CountedString& line, const DaysKept& kept, bool& dated) {
  uint8_t month = 0, day = 0;
  if (!DateColumn(line, 4, month)) return false;
  // A day that is no number counts as 0.
  if (DateColumn(line, 1, day) && month >= 1 && month <= 12 && day >= 1 && day <= 31) dated = true;
  bool keep = false;
  if (month > Settings.CutMonth) {
    keep = true;
  } else if (month == Settings.CutMonth) {
    keep = day >= Settings.CutDay;
  }
  // Month and day alone cannot tell a line of the new year from one of the
  // old year before the cut-off: a date among the days kept stays.
  if (month >= 1 && month <= 12 && day <= 31 && kept.date[month][day]) keep = true;
  if (keep && !Settings.SaveFut) {
    bool afterToday =
        month > Settings.TodayMonth || (month == Settings.TodayMonth && day > Settings.TodayDay);
    if (afterToday) keep = false;
  }
  return keep;
}

}  // namespace

uint8_t DaysInMonth(uint8_t month, uint16_t year) {
  switch (month) {
    case 4:
    case 6:
    case 9:
    case 11: return 30;
    case 2: return IsLeapYear(year) ? 29 : 28;
    default: return 31;
  }
}

void ComputeCutOffFor(int32_t days, const Date& today) {
  Settings.CutDay = 0;
  if (days <= 0) return;
  Settings.CutMonth = today.month;
  Settings.CutDay = today.day;
  Settings.TodayYear = today.year;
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
  Settings.CutYear = year;
}

void TrimHead() {
  const DaysKept kept = MarkDaysKept();
  LogLine line;
  bool keep = false, anyLine = false, dated = false;
  do {
    PollInterrupt();
    ReadLogLine(line, kSiteTrim);
    if (line.vacant) break;
    anyLine = true;
    keep = KeepLine(line.text, kept, dated);
  } while (!keep && !InLogAtEnd(kSiteTrim));
  if (keep) {
    WriteLogLine(line, kSiteTrim);
  } else if (anyLine && !dated) {
    // Not a T-Mail log, or not as T-Mail writes one (another mailer's log,
    // one pasted with indentation): emptying it is not what was asked for.
    // The fatal error puts the old log back under its name.
    FatalErrorNaming("no line dated DD/MM in T-Mail log file ", Settings.LogName.View());
  }
}

}  // namespace kestravo
