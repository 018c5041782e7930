#include <gtest/gtest.h>

#include <string>

#include "app/main_program.h"
#include "app/settings.h"
#include "runtime/memory_host.h"

namespace kestravo {
namespace {

struct SettingsCase {
  const char* tail;
  const char* logName;
  bool noEmsi = false;
  bool noMin = false;
  bool saveFut = false;
  uint16_t cutMonth = 0, cutDay = 0;
};

// Today is 5 March 1999 on the memory host: SaveDays:7 reaches back to 27 February.
TEST(ReadSettings, TurnsTheCommandLineIntoSettings) {
  const SettingsCase cases[] = {
      {"", "T-MAIL.LOG"},
      {"?", "?"},
      {"h", "h"},
      {"-NoEMSI", "T-MAIL.LOG", true},
      {"/noemsi", "T-MAIL.LOG", true},
      {"-NoEMSIx", "T-MAIL.LOG", true},
      {"-NoMin", "T-MAIL.LOG"},
      {"-NoMinimizating -SaveDays:7", "T-MAIL.LOG", false, true, false, 2, 27},
      {"-SaveFutureDays", "T-MAIL.LOG"},
      {"/savefut /SAVEDAYS:7", "T-MAIL.LOG", false, false, true, 2, 27},
      {"-SaveDays:0 -NoMin -SaveFut", "T-MAIL.LOG"},
      {"-SaveDays:-5 -NoMin", "T-MAIL.LOG"},
      {"-SaveDays:x -NoMin", "T-MAIL.LOG"},
      {"-SaveDays: -SaveFut", "T-MAIL.LOG"},
      {"-SaveDays 7", "7"},
      {"C:\\MAIL\\", "C:\\MAIL\\T-MAIL.LOG"},
      {"\\", "\\T-MAIL.LOG"},
      {"C:\\MAIL\\MY.LOG", "C:\\MAIL\\MY.LOG"},
      {"C:\\MAIL", "C:\\MAIL"},
      {"C:/MAIL/", "C:/MAIL/T-MAIL.LOG"},  // "/" ends a directory on this host too
      {"A.LOG B.LOG", "A.LOG"},
      {"-Foo", "T-MAIL.LOG"},
      {"-V /X x.log", "x.log"},  // unknown DOS switches are ignored
      {"-NoEMSI x.log", "x.log", true},
      {"x.log -NoEMSI", "x.log", true},
      {"'my logs\\' -NoEMSI", "my logs\\T-MAIL.LOG", true},
  };
  for (const SettingsCase& c : cases) {
    MemoryHost host;
    host.tail = c.tail;
    host.Install();
    StartProgram();
    EXPECT_EQ(ExitCodeOf([] { ReadSettings(); }), -1) << c.tail;
    EXPECT_EQ(Settings.LogName.View(), c.logName) << c.tail;
    EXPECT_EQ(Settings.NoEmsi, c.noEmsi) << c.tail;
    EXPECT_EQ(Settings.NoMin, c.noMin) << c.tail;
    EXPECT_EQ(Settings.SaveFut, c.saveFut) << c.tail;
    EXPECT_EQ(Settings.CutMonth, c.cutMonth) << c.tail;
    EXPECT_EQ(Settings.CutDay, c.cutDay) << c.tail;
  }
}

TEST(ReadSettings, HelpEndsTheProgramBeforeAnythingElse) {
  for (const char* tail :
       {"-?", "/?", "-h", "/H", "-help", "/HELP", "x.log -SaveDays:99999999 -h"}) {
    MemoryHost host;
    host.tail = tail;
    host.Install();
    StartProgram();
    EXPECT_EQ(ExitCodeOf([] { ReadSettings(); }), 0) << tail;
    EXPECT_NE(host.console.find("Usage: KESTRAVO [Log]"), std::string::npos) << tail;
    EXPECT_EQ(Settings.LogName.len, 0) << tail;
  }
}

TEST(ReadSettings, AnArgumentStartingWithTwoDashesMustBeAKnownLongOption) {
  const struct {
    const char* tail;
    const char* named;
  } cases[] = {
      {"--verbose", "--verbose"},
      {"-NoEMSI x.log --HELP", "--HELP"},
      {"--helpx", "--helpx"},
      {"--Version", "--Version"},
      {"--", "--"},
      {"x.log '--name=a b'", "--name=a b"},
      {"--first --second", "--first"},
  };
  for (const auto& c : cases) {
    MemoryHost host;
    host.tail = c.tail;
    host.Install();
    StartProgram();
    EXPECT_EQ(ExitCodeOf([] { ReadSettings(); }), 1) << c.tail;
    EXPECT_EQ(host.console, "Fatal error: unknown option \"" + std::string(c.named) +
                                "\" (see kestravo --help).\nProgram terminated.\n");
  }
}

TEST(ReadSettings, ACommandLineThatDidNotFitIsFatal) {
  MemoryHost host;
  host.tail = "-NoEMSI";
  host.tailTooLong = true;
  host.Install();
  StartProgram();
  EXPECT_EQ(ExitCodeOf([] { ReadSettings(); }), 1);
  EXPECT_EQ(host.console, "Fatal error: command line too long.\nProgram terminated.\n");
}

}  // namespace
}  // namespace kestravo
