#include "app/date_trim.h"

#include <cstring>

#include "app/fatal_error.h"
#include "app/settings.h"
#include "runtime/counted_string.h"
#include "runtime/parse_number.h"

namespace kestravo {

namespace {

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

bool Before(int year, int month, int day, int year2, int month2, int day2) {
  if (year != year2) return year < year2;
  if (month != month2) return month < month2;
  return day < day2;
}

}  // namespace

// The month and day of each of the days kept, from the cut-off up to today:
// a log's dates carry no year, so at the turn of the year this is how a
// line of the new January is known to be no older than the cut-off. Once
// every date of a year is marked, a leap day included, the rest of a longer
// walk would mark nothing new: the walk never goes back more than nine
// years.
HeadRule HeadRuleOf(const SettingsRecord& settings) {
  HeadRule rule;
  rule.cutMonth = settings.CutMonth;
  rule.cutDay = settings.CutDay;
  rule.todayMonth = settings.TodayMonth;
  rule.todayDay = settings.TodayDay;
  rule.saveFuture = settings.SaveFut;
  int unmarked = 366;
  int year = settings.TodayYear, month = settings.TodayMonth, day = settings.TodayDay;
  while (unmarked > 0 && month >= 1 && month <= 12 && day >= 1 && day <= 31 &&
         !Before(year, month, day, settings.CutYear, settings.CutMonth, settings.CutDay)) {
    if (!rule.kept[month][day]) {
      rule.kept[month][day] = true;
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
  return rule;
}

bool KeepHeadLine(const unsigned char* text, uint32_t len, const HeadRule& rule, bool& dated) {
  CountedString line;
  line.len = static_cast<uint8_t>(len < 5 ? len : 5);
  std::memcpy(line.text, text, line.len);
  uint8_t month = 0, day = 0;
  if (!DateColumn(line, 4, month)) return false;
  // A day that is no number counts as 0.
  if (DateColumn(line, 1, day) && month >= 1 && month <= 12 && day >= 1 && day <= 31) dated = true;
  bool keep = false;
  if (month > rule.cutMonth) {
    keep = true;
  } else if (month == rule.cutMonth) {
    keep = day >= rule.cutDay;
  }
  // Month and day alone cannot tell a line of the new year from one of the
  // old year before the cut-off: a date among the days kept stays.
  if (month >= 1 && month <= 12 && day <= 31 && rule.kept[month][day]) keep = true;
  if (keep && !rule.saveFuture) {
    bool afterToday = month > rule.todayMonth || (month == rule.todayMonth && day > rule.todayDay);
    if (afterToday) keep = false;
  }
  return keep;
}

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

}  // namespace kestravo
