#include "app/date_trim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/main_program.h"
#include "app/minimization_pass.h"
#include "app/settings.h"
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
  for (const Case& c : cases) {
    EXPECT_EQ(DaysInMonth(c.month, c.year), c.days) << int(c.month) << "/" << c.year;
  }
}

struct CutOffCase {
  Date today;
  int32_t days;
  uint16_t cutMonth, cutDay;
};

TEST(ComputeCutOff, WalksBackDaysMinusOneFromToday) {
  const CutOffCase cases[] = {
      {{1999, 3, 5, 5}, 1, 3, 5},     {{1999, 3, 5, 5}, 5, 3, 1},
      {{1999, 3, 5, 5}, 6, 2, 28},    {{2000, 3, 5, 0}, 6, 2, 29},
      {{1999, 1, 15, 5}, 20, 12, 27}, {{2000, 1, 1, 6}, 730120, 1, 1},
      {{2000, 3, 1, 3}, 366, 3, 2},   {{2026, 12, 22, 2}, 2147483647, 0, 0},
  };
  for (const CutOffCase& c : cases) {
    MemoryHost host;
    host.Install();
    StartProgram();
    try {
      ComputeCutOffFor(c.days, c.today);
    } catch (const ProcessExit& e) {
      // Only the largest value reaches back before year 1 here.
      EXPECT_EQ(c.days, 2147483647);
      EXPECT_EQ(e.code, 1);
      continue;
    }
    EXPECT_EQ(Settings.CutMonth, c.cutMonth) << c.days;
    EXPECT_EQ(Settings.CutDay, c.cutDay) << c.days;
    EXPECT_EQ(Settings.TodayMonth, c.today.month);
    EXPECT_EQ(Settings.TodayDay, c.today.day);
  }
}

TEST(ComputeCutOff, AgreesWithTheGregorianCalendarOverTheClocksRange) {
  using namespace std::chrono;
  uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  for (int i = 0; i < 2000; ++i) {
    sys_days today = sys_days{year{1980} / January / 1} + days{next() % 43800};
    int32_t keep = static_cast<int32_t>(1 + next() % (i % 2 ? 400 : 700000));
    year_month_day t{today};
    year_month_day cut{today - days{keep - 1}};
    MemoryHost host;
    host.Install();
    StartProgram();
    ComputeCutOffFor(keep, Date{static_cast<uint16_t>(int(t.year())),
                                static_cast<uint16_t>(unsigned(t.month())),
                                static_cast<uint16_t>(unsigned(t.day())), 0});
    ASSERT_EQ(Settings.CutMonth, unsigned(cut.month())) << int(t.year()) << " " << keep;
    ASSERT_EQ(Settings.CutDay, unsigned(cut.day())) << int(t.year()) << " " << keep;
  }
}

TEST(ComputeCutOff, NoTrimmingForZeroOrNegativeDays) {
  for (int32_t days : {0, -3, -2147483647 - 1}) {
    MemoryHost host;
    host.Install();
    StartProgram();
    ComputeCutOffFor(days, Date{1999, 3, 5, 5});
    EXPECT_EQ(Settings.CutDay, 0);
    EXPECT_EQ(Settings.TodayMonth, 0);
    EXPECT_EQ(Settings.TodayDay, 0);
  }
}

TEST(ComputeCutOff, OneDayTooManyBeforeYearOneIsFatal) {
  MemoryHost host;
  host.Install();
  StartProgram();
  int code = -1;
  try {
    ComputeCutOffFor(730121, Date{2000, 1, 1, 6});
  } catch (const ProcessExit& e) {
    code = e.code;
  }
  EXPECT_EQ(code, 1);
  EXPECT_EQ(host.console, "Fatal error: value <SaveDays> too big.\nProgram terminated.\n");
}

struct TrimCase {
  const char* name;
  uint16_t cutMonth, cutDay, todayMonth, todayDay;
  bool saveFut;
  std::vector<std::string> log;
  std::vector<std::string> kept;
};

std::string Joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\r\n";
  return s;
}

TEST(TrimHead, DropsTheHeadUpToTheFirstLineToKeep) {
  const TrimCase cases[] = {
      {"cut-off 4 March, today 10 March", 3, 4, 3, 10, false,
       {"03/03 x", "03/03 y", "04/03 first", "01/01 old but after the head", "12/03 future"},
       {"04/03 first", "01/01 old but after the head", "12/03 future"}},
      {"a head line after today is dropped", 3, 4, 3, 10, false,
       {"12/03 future", "05/03 keep"}, {"05/03 keep"}},
      {"SaveFut keeps a head line after today", 3, 4, 3, 10, true,
       {"12/03 future", "05/03 keep"}, {"12/03 future", "05/03 keep"}},
      {"day below the cut-off in the cut-off month", 2, 25, 3, 5, false,
       {"20/02 a", "20/02 b", "01/03 c", "02/03 d"}, {"01/03 c", "02/03 d"}},
      {"malformed date columns are dropped", 3, 1, 3, 31, false,
       {"", "05/", "05/0x", "05/3 ", "xx/03 day not a number", "-1/03 negative day", "05/-3",
        "05/ 3 a blank before one digit"},
       {"05/ 3 a blank before one digit"}},
      {"a negative month is no month, even with SaveFut", 1, 1, 12, 31, true,
       {"05/-3 negative month", "01/02 ok"}, {"01/02 ok"}},
      {"the only kept line is the last", 3, 4, 3, 10, false, {"01/03 a", "05/03 last"},
       {"05/03 last"}},
      {"nothing to keep", 3, 4, 3, 10, false, {"01/03 a", "02/02 b"}, {}},
      {"new year without SaveFut keeps nothing", 12, 27, 1, 15, false,
       {"27/12 old year", "02/01 this year"}, {}},
      {"new year with SaveFut keeps from the old December", 12, 27, 1, 15, true,
       {"20/12 too old", "28/12 old year", "02/01 this year"}, {"28/12 old year", "02/01 this year"}},
      {"an empty log", 3, 4, 3, 10, false, {}, {}},
  };
  for (const TrimCase& c : cases) {
    MemoryHost host;
    host.files["IN"].data = Joined(c.log);
    host.Install();
    StartProgram();
    Settings.CutMonth = c.cutMonth;
    Settings.CutDay = c.cutDay;
    Settings.TodayMonth = c.todayMonth;
    Settings.TodayDay = c.todayDay;
    Settings.SaveFut = c.saveFut;
    BindName(InLog, Str("IN"));
    OpenRead(InLog);
    BindName(OutLog, Str("OUT"));
    OpenWrite(OutLog);
    TrimHead();
    MinimizationPass();  // copies the rest: none of these lines holds a keyword
    CloseText(OutLog);
    EXPECT_EQ(host.files["OUT"].data, Joined(c.kept)) << c.name;
  }
}

}  // namespace
}  // namespace kestravo
