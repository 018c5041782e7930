/*
 * Checks the cut-off date for keeping the last days of a log, and the trimming of the log's head
 * by it. Expected cut-offs come from hand-worked tables and from the `std::chrono` calendar. The
 * trimming tests join lines into a log, put it in an in-memory host, compute the cut-off into the
 * settings, derive the rules from these and run `Minimize` into a sink that gathers kept text and
 * counts drops. The last test compares that whole path, one line at a time, with a slow day-by-day
 * search that shares no code with it.
 */
#include "app/date_trim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/minimization_pass.h"
#include "app/settings.h"
#include "app/test_run.h"
#include "runtime/memory_host.h"

namespace kestravo {
namespace {

TEST(DaysInMonth, FollowsTheLeapYearRuleWithItsFourThousandException) {
  struct Case {
    uint8_t month;
    uint16_t year;
    int days;
  } cases[] = {
      {2, 1900, 28}, {2, 1996, 29}, {2, 2000, 29}, {2, 2100, 28}, {2, 2400, 29},
      {2, 4000, 28}, {2, 1999, 28}, {1, 1999, 31}, {4, 1999, 30}, {12, 1, 31},
  };
  // The month is streamed as an int because a `uint8_t` would print as a character.
  for (const Case& c : cases) {
    EXPECT_EQ(DaysInMonth(c.month, c.year), c.days) << int(c.month) << "/" << c.year;
  }
}

struct CutOffCase {
  Date today;
  int32_t days;
  // Both stay 0 in the row whose call is expected to fail, where they are not compared.
  uint16_t cutMonth, cutDay;
};

TEST(ComputeCutOff, WalksBackDaysMinusOneFromToday) {
  // Today counts as one of the days kept, so 6 days up to 5 March go back five: to 28 February in
  // 1999, to 29 February in 2000. From 1 January 2000, 730120 days end exactly on 1 January of
  // year 1, the earliest cut-off there can be. Only month and day are compared here; the year is
  // checked against the calendar below.
  const CutOffCase cases[] = {
      {{1999, 3, 5, 5}, 1, 3, 5},     {{1999, 3, 5, 5}, 5, 3, 1},
      {{1999, 3, 5, 5}, 6, 2, 28},    {{2000, 3, 5, 0}, 6, 2, 29},
      {{1999, 1, 15, 5}, 20, 12, 27}, {{2000, 1, 1, 6}, 730120, 1, 1},
      {{2000, 3, 1, 3}, 366, 3, 2},   {{2026, 12, 22, 2}, 2147483647, 0, 0},
  };
  for (const CutOffCase& c : cases) {
    SettingsRecord settings;
    const Outcome o = ComputeCutOffFor(c.days, c.today, settings);
    // A failure in any other row is caught by the comparison of `days`, and `continue` then skips
    // fields that a failed call need not have set.
    if (!o.Ok()) {
      // Only the largest value reaches back before year 1 here.
      EXPECT_EQ(c.days, 2147483647);
      EXPECT_EQ(o.ExitCode(), 1);
      continue;
    }
    EXPECT_EQ(settings.CutMonth, c.cutMonth) << c.days;
    EXPECT_EQ(settings.CutDay, c.cutDay) << c.days;
    EXPECT_EQ(settings.TodayMonth, c.today.month);
    EXPECT_EQ(settings.TodayDay, c.today.day);
  }
}

TEST(ComputeCutOff, AgreesWithTheGregorianCalendarOverTheClocksRange) {
  using namespace std::chrono;
  // The seed is fixed, so each run tests the same 2000 pairs and a failure can be repeated. The
  // generator relies on unsigned arithmetic wrapping at 32 bits.
  uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  for (int i = 0; i < 2000; ++i) {
    // The offset is at most 43799 days, so today runs from 1 January 1980 to 1 December 2099.
    sys_days today = sys_days{year{1980} / January / 1} + days{next() % 43800};
    // Odd rounds stay within 400 days, to work the month and year borders near today; even rounds
    // go back up to 700000 days. Even from 1980 that stays after year 1, so every call must
    // succeed.
    int32_t keep = static_cast<int32_t>(1 + next() % (i % 2 ? 400 : 700000));
    year_month_day t{today};
    year_month_day cut{today - days{keep - 1}};
    SettingsRecord settings;
    ASSERT_TRUE(ComputeCutOffFor(keep,
                                 Date{static_cast<uint16_t>(int(t.year())),
                                      static_cast<uint16_t>(unsigned(t.month())),
                                      static_cast<uint16_t>(unsigned(t.day())), 0},
                                 settings)
                    .Ok());
    ASSERT_EQ(settings.CutMonth, unsigned(cut.month())) << int(t.year()) << " " << keep;
    ASSERT_EQ(settings.CutDay, unsigned(cut.day())) << int(t.year()) << " " << keep;
    // The year is compared too, since over centuries a wrong count of leap years could still give
    // a plausible month and day.
    ASSERT_EQ(settings.CutYear, int(cut.year())) << int(t.year()) << " " << keep;
    ASSERT_EQ(settings.TodayYear, int(t.year()));
  }
}

TEST(ComputeCutOff, NoTrimmingForZeroOrNegativeDays) {
  // The smallest `int32_t` is written as a subtraction because 2147483648 does not fit an int: the
  // literal would take a wider type and the list would no longer have one element type.
  for (int32_t days : {0, -3, -2147483647 - 1}) {
    SettingsRecord settings;
    EXPECT_TRUE(ComputeCutOffFor(days, Date{1999, 3, 5, 5}, settings).Ok());
    EXPECT_EQ(settings.CutDay, 0);
    // Today's date is left unset as well, not just the cut-off.
    EXPECT_EQ(settings.TodayMonth, 0);
    EXPECT_EQ(settings.TodayDay, 0);
  }
}

TEST(ComputeCutOff, OneDayTooManyBeforeYearOneIsFatal) {
  MemoryHost host;
  host.Install();
  const auto run = NewRun();
  // One day more than the 730120 that still succeeds from this date, so this pins the exact
  // border. The host is installed before the run is made and ended, and its console then holds the
  // report.
  EXPECT_EQ(EndRun(*run, ComputeCutOffFor(730121, Date{2000, 1, 1, 6}, run->settings)), 1);
  EXPECT_EQ(host.console, "Fatal error: value <SaveDays> too big.\nProgram terminated.\n");
}

struct TrimCase {
  const char* name;
  Date today;
  int32_t days;
  bool saveFut;
  std::vector<std::string> log;
  std::vector<std::string> kept;
};

std::string Joined(const std::vector<std::string>& lines) {
  std::string s;
  // Each line gets CR LF, while an empty list gives an empty text, which is what a log with
  // nothing kept must compare equal to.
  for (const std::string& l : lines) s += l + "\r\n";
  return s;
}

// Kept lines as one text; dropped lines counted by their reason.
class TrimSink final : public LineSink {
 public:
  TrimSink() : LineSink(true) {}
  void Keep(const unsigned char* bytes, size_t size) override {
    kept.append(reinterpret_cast<const char*>(bytes), size);
  }
  void Drop(const unsigned char*, uint32_t, DropReason why) override {
    ++dropped[static_cast<int>(why)];
  }
  // Left uncounted so that `dropped` holds one per `Drop` call; the test of refused logs compares
  // that count with the number of lines.
  void DropMore(const unsigned char*, size_t) override {}
  std::string kept;
  int dropped[kDropReasons] = {};
};

// The pass on `log` with the cut-off for `days` up to `today`: the head
// trimmed, the rest copied (none of these lines holds a keyword).
PassResult TrimOn(const std::string& log, const Date& today, int32_t days, bool saveFut,
                  TrimSink& sink) {
  MemoryHost host;
  host.files["IN"].data = log;
  host.Install();
  SettingsRecord settings;
  EXPECT_TRUE(ComputeCutOffFor(days, today, settings).Ok());
  // Has to be set before `RulesOf` reads the settings below.
  settings.SaveFut = saveFut;
  FileHandle h = kNoHandle;
  EXPECT_EQ(host.Open("IN", OpenMode::kRead, &h), 0);
  // One source serves all calls, and `Start` gives it the new handle and size before each pass, so
  // two passes must not overlap.
  static LineSource source;
  source.Start(h, log.size());
  return Minimize(source, sink, RulesOf(settings));
}

std::string Trimmed(const std::string& log, const Date& today, int32_t days, bool saveFut) {
  TrimSink sink;
  // For logs that are empty or hold at least one dated line; one without any is reported as
  // undated and goes to `TrimOn` directly. The two zero counts show that no line went for a reason
  // other than its date.
  EXPECT_FALSE(TrimOn(log, today, days, saveFut, sink).undated);
  EXPECT_EQ(sink.dropped[static_cast<int>(DropReason::kEmsi)], 0);
  EXPECT_EQ(sink.dropped[static_cast<int>(DropReason::kRun)], 0);
  return sink.kept;
}

TEST(TrimHead, DropsTheHeadUpToTheFirstLineToKeep) {
  const Date march10{1999, 3, 10, 3};  // with 7 days: the cut-off is 4 March
  // Dates read day/month. The head ends at the first line kept, and everything after it is copied
  // whatever its date, so the order of lines within a case matters. On 20 December with 7 days the
  // cut-off is 14 December, yet "13/12 a" stays because "02/01 ahead" has already ended the head.
  const TrimCase cases[] = {
      {"cut-off 4 March, today 10 March",
       march10,
       7,
       false,
       {"03/03 x", "03/03 y", "04/03 first", "01/01 old but after the head", "12/03 future"},
       {"04/03 first", "01/01 old but after the head", "12/03 future"}},
      {"a head line after today is dropped",
       march10,
       7,
       false,
       {"12/03 future", "05/03 keep"},
       {"05/03 keep"}},
      {"SaveFut keeps a head line after today",
       march10,
       7,
       true,
       {"12/03 future", "05/03 keep"},
       {"12/03 future", "05/03 keep"}},
      {"day below the cut-off in the cut-off month",
       {1999, 3, 5, 5},
       9,
       false,
       {"20/02 a", "20/02 b", "01/03 c", "02/03 d"},
       {"01/03 c", "02/03 d"}},
      {"malformed date columns are dropped",
       {1999, 3, 31, 3},
       31,
       false,
       {"", "05/", "05/0x", "05/3 ", "xx/03 day not a number", "-1/03 negative day", "05/-3",
        "05/ 3 a blank before one digit"},
       {"05/ 3 a blank before one digit"}},
      {"a negative month is no month, even with SaveFut",
       {1999, 12, 31, 5},
       365,
       true,
       {"05/-3 negative month", "01/02 ok"},
       {"01/02 ok"}},
      {"the only kept line is the last",
       march10,
       7,
       false,
       {"01/03 a", "05/03 last"},
       {"05/03 last"}},
      {"nothing to keep", march10, 7, false, {"01/03 a", "02/02 b"}, {}},
      {"an empty log", march10, 7, false, {}, {}},
      // At the turn of the year the cut-off lies in December.
      {"15 January, 20 days: the old year's days of the window stay",
       {1999, 1, 15, 5},
       20,
       false,
       {"26/12 too old", "27/12 old year", "02/01 this year"},
       {"27/12 old year", "02/01 this year"}},
      {"15 January, 20 days, SaveFut: from the old December on",
       {1999, 1, 15, 5},
       20,
       true,
       {"20/12 too old", "28/12 old year", "02/01 this year"},
       {"28/12 old year", "02/01 this year"}},
      {"13 January, a fortnight",
       {2027, 1, 13, 3},
       14,
       false,
       {"30/12 a", "31/12 b", "01/01 c", "13/01 d"},
       {"31/12 b", "01/01 c", "13/01 d"}},
      {"1 January, a fortnight",
       {2027, 1, 1, 5},
       14,
       false,
       {"18/12 a", "31/12 b", "01/01 c"},
       {"31/12 b", "01/01 c"}},
      {"1 January, a fortnight, SaveFut",
       {2027, 1, 1, 5},
       14,
       true,
       {"18/12 a", "19/12 b", "01/01 c"},
       {"19/12 b", "01/01 c"}},
      // Outside the window a date is after today or older than the cut-off,
      // whichever lies nearer: on 3 January 5 January is after today, 15
      // December is older.
      {"3 January, a fortnight: 21 December on",
       {2027, 1, 3, 0},
       14,
       false,
       {"05/01 ahead", "15/12 old", "20/12 old", "21/12 a", "31/12 b", "03/01 c"},
       {"21/12 a", "31/12 b", "03/01 c"}},
      {"3 January, a fortnight, SaveFut: the same days, and what is ahead",
       {2027, 1, 3, 0},
       14,
       true,
       {"15/12 old", "20/12 old", "21/12 a", "31/12 b", "03/01 c"},
       {"21/12 a", "31/12 b", "03/01 c"}},
      {"3 January, SaveFut keeps a line dated after today",
       {2027, 1, 3, 0},
       14,
       true,
       {"05/01 ahead", "15/12 old", "03/01 c"},
       {"05/01 ahead", "15/12 old", "03/01 c"}},
      {"20 December, SaveFut: the new year's first days are ahead",
       {2026, 12, 20, 0},
       7,
       true,
       {"12/12 old", "02/01 ahead", "13/12 a"},
       {"02/01 ahead", "13/12 a"}},
      {"10 March, a week, SaveFut: December lies nearer behind than ahead",
       {1999, 3, 10, 3},
       7,
       true,
       {"20/12 old", "12/06 ahead", "01/03 old"},
       {"12/06 ahead", "01/03 old"}},
      {"22 December, 360 days",
       {2026, 12, 22, 2},
       360,
       false,
       {"27/12 a year ago, one day too old", "15/03 this year"},
       {"15/03 this year"}},
      {"more than a year: no leap day in it",
       {2026, 12, 22, 2},
       400,
       false,
       {"30/02 no such day", "29/02 no leap day", "01/01 this year"},
       {"01/01 this year"}},
      {"years back: a leap day in them",
       {2026, 12, 22, 2},
       2000,
       false,
       {"30/02 no such day", "29/02 leap day"},
       {"29/02 leap day"}},
  };
  for (const TrimCase& c : cases) {
    EXPECT_EQ(Trimmed(Joined(c.log), c.today, c.days, c.saveFut), Joined(c.kept)) << c.name;
  }
}

TEST(TrimHead, ALogWithoutADatedLineIsRefused) {
  const Date march10{1999, 3, 10, 3};
  // These lines either lack a day/month pair in their first columns, as with a leading sign or
  // blanks, or have one out of range, such as day 32 or month 13.
  const std::vector<std::string> refused[] = {
      {"+ 09 Mar 12:00:01 [1234] BEGIN, binkd/1.0", "- 09 Mar 12:00:02 [1234] call to 2:5020/52"},
      {"  09/03 12:00:00 Calling 2:5020/52", "  10/03 12:00:00 Calling 2:5020/52"},
      {"", "xx/03 no day", "00/03 day 0", "32/03 day 32", "09/00 month 0", "09/13 month 13"},
  };
  for (const auto& log : refused) {
    TrimSink sink;
    EXPECT_TRUE(TrimOn(Joined(log), march10, 7, false, sink).undated) << log[0];
    EXPECT_EQ(sink.kept, "");
    // Every line counts as dropped for its date, the blank one included.
    EXPECT_EQ(sink.dropped[static_cast<int>(DropReason::kDate)], static_cast<int>(log.size()));
  }
  // One dated line among them makes it a log whose lines are all too old.
  EXPECT_EQ(Trimmed(Joined({"+ 09 Mar binkd", "01/03 old", "09/13 month 13"}), march10, 7, false),
            "");
}

// Whether a head line of `month` and `day` is kept: the calendar's answer.
// The line stays when its date is one of the last `days` days in some
// year; with SaveFut also when, going forward from today, it comes sooner
// (or as soon) as going back from the day before the cut-off.
bool KeptByCalendar(std::chrono::sys_days today, int32_t days, bool saveFut, unsigned month,
                    unsigned day) {
  using namespace std::chrono;
  // The year is ignored, as a log line carries none.
  const auto is = [&](sys_days d) {
    const year_month_day ymd{d};
    return unsigned(ymd.month()) == month && unsigned(ymd.day()) == day;
  };
  const sys_days cut = today - std::chrono::days{days - 1};
  // The limit of 4000 days only saves time: every day and month, 29 February included, comes round
  // within it, even across a century year without a leap day.
  for (sys_days d = today; d >= cut && d > today - std::chrono::days{4000};
       d -= std::chrono::days{1}) {
    if (is(d)) return true;
  }
  if (!saveFut) return false;
  // Forward is tried first, so a tie counts as after today. On 3 January with 14 days the cut-off
  // is 21 December: 5 January is met at step 2 forward and kept, 15 December at step 6 back and
  // dropped. A date that does not exist, such as 30/02, matches nothing and ends in false.
  for (int step = 1; step <= 1500; ++step) {
    if (is(today + std::chrono::days{step})) return true;
    if (is(cut - std::chrono::days{step})) return false;
  }
  return false;
}

TEST(TrimHead, KeepsWhatTheCalendarKeepsAroundTheTurnOfTheYear) {
  using namespace std::chrono;
  const sys_days todays[] = {2027y / January / 1,   2027y / January / 13, 2026y / December / 22,
                             2024y / February / 29, 2024y / March / 1,    2100y / March / 1};
  for (sys_days today : todays) {
    const year_month_day t{today};
    const Date date{static_cast<uint16_t>(int(t.year())),
                    static_cast<uint16_t>(unsigned(t.month())),
                    static_cast<uint16_t>(unsigned(t.day())), 0};
    // The lengths sit at borders: from 13 January, 13 days end on 1 January and 14 on 31 December;
    // from 1 March 2100, 1462 days just reach 29 February 2096.
    for (int32_t days : {1, 13, 14, 60, 357, 365, 366, 400, 1462}) {
      for (bool saveFut : {false, true}) {
        for (unsigned month = 1; month <= 12; ++month) {
          // Day 31 is tried in every month, so impossible dates such as 31/02 go through too; they
          // must be dropped as too old without making the log undated.
          for (unsigned day = 1; day <= 31; ++day) {
            char line[16];
            std::snprintf(line, sizeof line, "%02u/%02u x", day, month);
            // The log is this single line, so any output at all means it was kept.
            const bool kept = !Trimmed(std::string(line) + "\r\n", date, days, saveFut).empty();
            ASSERT_EQ(kept, KeptByCalendar(today, days, saveFut, month, day))
                << line << ", today " << int(t.year()) << "-" << unsigned(t.month()) << "-"
                << unsigned(t.day()) << ", " << days << " days" << (saveFut ? ", SaveFut" : "");
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace kestravo
