#include "app/date_trim.h"

#include <cstring>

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

// A day of the calendar, for walking it a day at a time.
struct Day {
  int year, month, day;
};

bool Before(const Day& a, const Day& b) {
  if (a.year != b.year) return a.year < b.year;
  if (a.month != b.month) return a.month < b.month;
  return a.day < b.day;
}

void StepBack(Day& d) {
  if (--d.day > 0) return;
  if (--d.month == 0) {
    d.month = 12;
    --d.year;
  }
  d.day = DaysInMonth(static_cast<uint8_t>(d.month), static_cast<uint16_t>(d.year));
}

void StepForward(Day& d) {
  if (++d.day <= DaysInMonth(static_cast<uint8_t>(d.month), static_cast<uint16_t>(d.year))) return;
  d.day = 1;
  if (++d.month == 13) {
    d.month = 1;
    ++d.year;
  }
}

// Every day and month a date can have, 29 February included.
constexpr int kDatesOfAYear = 366;
// Four years and a day reach a 29 February from any day, going either way.
constexpr int kLongestWalk = 4 * 366 + 1;

}  // namespace

// A log's dates carry no year, so each day and month is given the place it
// most likely has. The days of the window, the cut-off to today, are walked
// first: at the turn of the year a December date among them is a day of the
// window, not one after today. Every other date is either ahead of today or
// behind the cut-off, depending on the year it is from; it is taken for the
// nearer of the two, found by walking on from tomorrow and back from the
// day before the cut-off in step (a date met on both sides at once counts
// as ahead). So on 3 January, with a fortnight kept, 5 January is after
// today and 15 December is older than the cut-off.
HeadRule HeadRuleOf(const SettingsRecord& settings) {
  HeadRule rule;
  rule.saveFuture = settings.SaveFut;
  const Day today{settings.TodayYear, settings.TodayMonth, settings.TodayDay};
  const Day cut{settings.CutYear, settings.CutMonth, settings.CutDay};
  if (today.month < 1 || today.month > 12 || today.day < 1 || today.day > 31) return rule;
  bool placed[13][32] = {};
  int unplaced = kDatesOfAYear;
  const auto place = [&](const Day& d, bool(&as)[13][32]) {
    if (placed[d.month][d.day]) return;
    placed[d.month][d.day] = true;
    as[d.month][d.day] = true;
    --unplaced;
  };
  // Once every date is marked, the rest of a longer window would mark
  // nothing new: the walk never goes back more than a few years.
  Day d = today;
  while (unplaced > 0 && d.year >= 1 && !Before(d, cut)) {
    place(d, rule.kept);
    StepBack(d);
  }
  Day ahead = today;
  Day behind = cut;
  bool older[13][32] = {};
  for (int step = 0; unplaced > 0 && step < kLongestWalk; ++step) {
    StepForward(ahead);
    place(ahead, rule.future);
    if (behind.year < 1) continue;
    StepBack(behind);
    if (behind.year >= 1) place(behind, older);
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
  DateColumn(line, 1, day);
  if (month < 1 || month > 12 || day < 1 || day > 31) return false;
  dated = true;
  return rule.kept[month][day] || (rule.saveFuture && rule.future[month][day]);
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

Outcome ComputeCutOffFor(int32_t days, const Date& today, SettingsRecord& settings) {
  settings.CutDay = 0;
  if (days <= 0) return Outcome::Success();
  settings.CutMonth = today.month;
  settings.CutDay = today.day;
  settings.TodayYear = today.year;
  settings.TodayMonth = today.month;
  settings.TodayDay = today.day;
  uint16_t year = today.year;
  int32_t remaining = days - 1;  // today is the first day kept
  while (remaining >= 1) {
    if (settings.CutDay > remaining) {
      settings.CutDay = static_cast<uint16_t>(settings.CutDay - remaining);
      remaining = 0;
      break;
    }
    if (settings.CutMonth == 1) {
      if (year == 1) return Outcome::Fatal("value <SaveDays> too big");
      --year;
      settings.CutMonth = 12;
    } else {
      --settings.CutMonth;
    }
    remaining -= settings.CutDay;
    settings.CutDay = DaysInMonth(static_cast<uint8_t>(settings.CutMonth), year);
  }
  settings.CutYear = year;
  return Outcome::Success();
}

}  // namespace kestravo
