#include <gtest/gtest.h>

#include <string>

#include "app/settings.h"
#include "app/test_run.h"
#include "runtime/memory_host.h"

namespace kestravo {
namespace {

// The settings read from the command line `tail` on a host of its own, and
// how the run ends with them: the exit code ExitOf gives (-1 when the run
// goes on) and the console's text.
struct Read {
  int exitCode;
  SettingsRecord settings;
  std::string console;
};

Read ReadTail(const char* tail) {
  MemoryHost host;
  host.tail = tail;
  host.Install();
  const auto run = NewRun();
  const int exitCode = ExitOf(*run, ReadSettings(run->settings));
  return Read{exitCode, run->settings, host.console};
}

// One tail and the settings expected from it. The defaults stand for switches not given, so a row
// spells out its fields only up to the last one that differs.
struct SettingsCase {
  const char* tail;
  const char* logName;
  bool noEmsi = false;
  bool noMin = false;
  bool saveFut = false;
  // Both stay 0 when there is no cut-off. The year is not compared.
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
      {"-SaveDays:007", "T-MAIL.LOG", false, false, false, 2, 27},
      {"-SaveDays:7 -SaveDays:1", "T-MAIL.LOG", false, false, false, 2, 27},
      {"C:\\MAIL\\", "C:\\MAIL\\T-MAIL.LOG"},
      {"\\", "\\T-MAIL.LOG"},
      {"C:\\MAIL\\MY.LOG", "C:\\MAIL\\MY.LOG"},
      {"C:\\MAIL", "C:\\MAIL"},
      {"C:/MAIL/", "C:/MAIL/T-MAIL.LOG"},  // "/" ends a directory on this host too
      {"-NoEMSI x.log", "x.log", true},
      {"x.log -NoEMSI", "x.log", true},
      {"'my logs\\' -NoEMSI", "my logs\\T-MAIL.LOG", true},
  };
  for (const SettingsCase& c : cases) {
    const Read read = ReadTail(c.tail);
    EXPECT_EQ(read.exitCode, -1) << c.tail;
    EXPECT_EQ(read.settings.LogName.View(), c.logName) << c.tail;
    EXPECT_EQ(read.settings.NoEmsi, c.noEmsi) << c.tail;
    EXPECT_EQ(read.settings.NoMin, c.noMin) << c.tail;
    EXPECT_EQ(read.settings.SaveFut, c.saveFut) << c.tail;
    EXPECT_EQ(read.settings.CutMonth, c.cutMonth) << c.tail;
    EXPECT_EQ(read.settings.CutDay, c.cutDay) << c.tail;
  }
}

TEST(ReadSettings, RefusesWhatIsNoSwitchOfItsOrNoCountOfDaysOrASecondLog) {
  const struct {
    const char* tail;
    const char* message;
  } cases[] = {
      // Typed a letter short or long, the switch is another word.
      {"-SaveDay:14", "unknown option \"-SaveDay:14\""},
      {"-Save:14", "unknown option \"-Save:14\""},
      {"-NoEMS", "unknown option \"-NoEMS\""},
      {"-NoEMSI -SaveDaysX:14", "unknown option \"-SaveDaysX:14\""},
      {"-SaveDays 7", "unknown option \"-SaveDays\""},
      {"-n", "unknown option \"-n\""},
      {"-d", "unknown option \"-d\""},
      {"-Dr x.log", "unknown option \"-Dr\""},
      {"/Run", "unknown option \"/Run\""},
      {"-NoMi -SaveDays:7", "unknown option \"-NoMi\""},
      {"-SaveFu -SaveDays:7", "unknown option \"-SaveFu\""},
      {"-", "unknown option \"-\""},
      {"/", "unknown option \"/\""},
      {"-V /X x.log", "unknown option \"-V\""},
      {"x.log /X", "unknown option \"/X\""},
      // Quoted in the parser's way the switch is refused as written.
      {"-Arc:'old 1.gz'", "unknown option \"-Arc:'old 1.gz'\""},
      // What follows the colon must be a count of days, all of it.
      {"-SaveDays:14d", "value <SaveDays> is not a number"},
      {"-SaveDays:l4", "value <SaveDays> is not a number"},
      {"-SaveDays:", "value <SaveDays> is not a number"},
      {"-SaveDays:-5 -NoMin", "value <SaveDays> is not a number"},
      {"-SaveDays:1.5", "value <SaveDays> is not a number"},
      {"-SaveDays:99999999999", "value <SaveDays> is not a number"},
      {"-SaveDays:7 -SaveDays:x", "value <SaveDays> is not a number"},
      // One log a run: a second one would be left as it is.
      {"A.LOG B.LOG", "unexpected parameter \"B.LOG\""},
      {"-NoEMSI A.LOG -SaveDays:7 'My Logs\\' C.LOG", "unexpected parameter \"My Logs\\\""},
      {"'' x.log", "unexpected parameter \"x.log\""},
      // Whatever comes first on the line is refused first.
      {"-Foo -SaveDays:x", "unknown option \"-Foo\""},
      {"a b -Foo", "unexpected parameter \"b\""},
      {"-SaveDays:x --verbose", "value <SaveDays> is not a number"},
  };
  for (const auto& c : cases) {
    const Read read = ReadTail(c.tail);
    EXPECT_EQ(read.exitCode, 1) << c.tail;
    EXPECT_EQ(read.console, "Fatal error: " + std::string(c.message) + ".\nProgram terminated.\n")
        << c.tail;
  }
}

TEST(ReadSettings, QuietInEverySpellingAndOnlyThere) {
  const struct {
    const char* tail;
    bool quiet;
  } cases[] = {
      {"", false},
      {"-Quiet", true},
      {"/quiet", true},
      {"-QUIET x.log", true},
      {"-Q", true},
      {"/q", true},
      {"-Quie", true},
      {"--quiet", true},
      {"x.log --quiet", true},
      {"-NoEMSI -SaveDays:7", false},
      {"--dry-run", false},
  };
  for (const auto& c : cases) {
    const Read read = ReadTail(c.tail);
    EXPECT_EQ(read.exitCode, -1) << c.tail << "\n" << read.console;
    EXPECT_EQ(read.settings.Quiet, c.quiet) << c.tail;
  }
  for (const char* tail : {"--Quiet", "--quiet=yes", "--q"}) {
    const Read read = ReadTail(tail);
    EXPECT_EQ(read.exitCode, 1) << tail;
    EXPECT_EQ(read.console, "Fatal error: unknown option \"" + std::string(tail) +
                                "\" (see kestravo --help).\nProgram terminated.\n");
  }
}

TEST(ReadSettings, HelpEndsTheProgramBeforeAnythingElse) {
  for (const char* tail :
       {"-?", "/?", "-h", "/H", "-help", "/HELP", "x.log -SaveDays:99999999 -h", "-SaveDay:14 -?",
        "-SaveDays:14d /h", "a.log b.log -h", "-Foo --verbose -?"}) {
    const Read read = ReadTail(tail);
    EXPECT_EQ(read.exitCode, 0) << tail;
    EXPECT_NE(read.console.find("Usage: KESTRAVO [Log]"), std::string::npos) << tail;
    EXPECT_EQ(read.settings.LogName.len, 0) << tail;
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
      // The run's own long options are whole words too, in their letter case.
      {"--dry-run=yes", "--dry-run=yes"},
      {"--DRY-RUN", "--DRY-RUN"},
      {"--dryrun", "--dryrun"},
      {"--dry", "--dry"},
      {"--ARCHIVE=old.gz", "--ARCHIVE=old.gz"},
      {"--archivex=old.gz", "--archivex=old.gz"},
      {"--archives", "--archives"},
      // A known option before it does not hide an unknown one.
      {"--dry-run --verbose", "--verbose"},
      {"--archive=old.gz x.log --verbose", "--verbose"},
  };
  for (const auto& c : cases) {
    const Read read = ReadTail(c.tail);
    EXPECT_EQ(read.exitCode, 1) << c.tail;
    EXPECT_EQ(read.console, "Fatal error: unknown option \"" + std::string(c.named) +
                                "\" (see kestravo --help).\nProgram terminated.\n");
  }
}

TEST(ReadSettings, ReadsTheDryRunAndTheArchiveWithOrWithoutACutOff) {
  const struct {
    const char* tail;
    bool dryRun;
    const char* archive;
    const char* logName = "T-MAIL.LOG";
  } cases[] = {
      {"", false, ""},
      {"x.log -NoEMSI -SaveDays:7 -NoMin", false, "", "x.log"},
      {"-DryRun", true, ""},
      {"/dryrun", true, ""},
      {"-DRYRUN", true, ""},
      {"-Dry", true, ""},
      {"/dRy", true, ""},
      {"-DryRunning x.log", true, "", "x.log"},
      {"-DRYR", true, ""},
      {"--dry-run", true, ""},
      {"x.log --dry-run", true, "", "x.log"},
      {"'--dry-run'", true, ""},
      {"-Archive:old.gz", false, "old.gz"},
      {"/ARCHIVE:Old.Gz", false, "Old.Gz"},
      {"-archive:..\\logs\\old.gz x.log", false, "..\\logs\\old.gz", "x.log"},
      {"x.log -Archive:/home/fido/old.gz", false, "/home/fido/old.gz", "x.log"},
      // Quoted in the parser's way, as cmd.exe passes it on.
      {"-Archive:'My Logs\\old.gz' x.log", false, "My Logs\\old.gz", "x.log"},
      {"-Archive:\"C:\\Fido Logs\\old.gz\" C:\\Fido\\", false, "C:\\Fido Logs\\old.gz",
       "C:\\Fido\\T-MAIL.LOG"},
      {"\"-Archive:C:\\Fido Logs\\old.gz\" x.log", false, "C:\\Fido Logs\\old.gz", "x.log"},
      // The log's quoted directory starts the same as the archive's name.
      {"\"C:\\Fido Logs\\\" -Archive:\"C:\\Fido Logs\\old.gz\"", false, "C:\\Fido Logs\\old.gz",
       "C:\\Fido Logs\\T-MAIL.LOG"},
      // Only a pair around the whole name is the parser's.
      {"-Archive:old'1'", false, "old'1'"},
      {"'-Archive:'old'.gz'", false, "'old'.gz"},
      {"'-Archive:[old 1]'", false, "[old 1]"},
      // Quoted whole, as the tail carries a Linux argument with a blank or a
      // path after "/"; a directory that only starts with the name is no switch.
      {"'-Archive:My Logs/old.gz' x.log", false, "My Logs/old.gz", "x.log"},
      {"'/Archive:/home/fido/old.gz'", false, "/home/fido/old.gz"},
      {"'/archive/fido/'", false, "", "/archive/fido/T-MAIL.LOG"},
      {"'-Archive x.gz'", false, "", "-Archive x.gz"},
      {"--archive=old.gz", false, "old.gz"},
      {"--archive=/home/fido/old.gz x.log", false, "/home/fido/old.gz", "x.log"},
      {"--archive=-Archive:x", false, "-Archive:x"},
      {"'--archive=My Logs/old.gz' x.log", false, "My Logs/old.gz", "x.log"},
      {"--archive=\"C:\\Fido Logs\\old.gz\"", false, "C:\\Fido Logs\\old.gz"},
      // The first archive named counts.
      {"-Archive:first.gz --archive=second.gz", false, "first.gz"},
      {"--archive=first.gz -Archive:second.gz", false, "first.gz"},
      {"-DryRun -Archive:old.gz --dry-run x.log", true, "old.gz", "x.log"},
      // The first positional item names the log, even an empty one.
      {"'' --archive=old.gz", false, "old.gz"},
  };
  for (const auto& c : cases) {
    const Read read = ReadTail(c.tail);
    EXPECT_EQ(read.exitCode, -1) << c.tail << "\n" << read.console;
    EXPECT_EQ(read.settings.DryRun, c.dryRun) << c.tail;
    EXPECT_EQ(read.settings.ArchiveName.View(), c.archive) << c.tail;
    EXPECT_EQ(read.settings.LogName.View(), c.logName) << c.tail;
  }
}

TEST(ReadSettings, AnArchiveWithoutAFileNameIsFatal) {
  const struct {
    const char* tail;
    const char* message;
  } cases[] = {
      {"-Archive:", "no file name in \"-Archive:\" (write -Archive:FILE)"},
      {"x.log /archive: -NoEMSI", "no file name in \"/archive:\" (write -Archive:FILE)"},
      {"-Archive:''", "no file name in \"-Archive:''\" (write -Archive:FILE)"},
      {"\"-Archive:\"", "no file name in \"-Archive:\" (write -Archive:FILE)"},
      // Without its colon the next word would be taken for the log.
      {"-Archive old.gz", "no file name in \"-Archive\" (write -Archive:FILE)"},
      {"-Archive=old.gz", "no file name in \"-Archive=old.gz\" (write -Archive:FILE)"},
      {"-Archive -Archive:ok.gz", "no file name in \"-Archive\" (write -Archive:FILE)"},
      {"-Archive:ok.gz -DryRun -ARCHIVE:", "no file name in \"-ARCHIVE:\" (write -Archive:FILE)"},
      {"--archive", "no file name in \"--archive\" (write --archive=FILE)"},
      {"--archive old.gz", "no file name in \"--archive\" (write --archive=FILE)"},
      {"--archive=", "no file name in \"--archive=\" (write --archive=FILE)"},
      {"--archive=\"\"", "no file name in \"--archive=\"\"\" (write --archive=FILE)"},
      // A quote that never closes leaves no name to take.
      {"-Archive:\"C:\\Fido Logs\\old.gz",
       "no file name in \"-Archive:\"C:\\Fido\" (write -Archive:FILE)"},
      {"--archive=\"C:\\Fido Logs\\old.gz",
       "no file name in \"--archive=\"C:\\Fido\" (write --archive=FILE)"},
      {"--archive=ok.gz '--archive='", "no file name in \"--archive=\" (write --archive=FILE)"},
      // Refused where it stands: before an unknown option and a cut-off too far back.
      {"--archive= --verbose", "no file name in \"--archive=\" (write --archive=FILE)"},
      {"-SaveDays:99999999 -Archive:", "no file name in \"-Archive:\" (write -Archive:FILE)"},
  };
  for (const auto& c : cases) {
    const Read read = ReadTail(c.tail);
    EXPECT_EQ(read.exitCode, 1) << c.tail;
    EXPECT_EQ(read.console, "Fatal error: " + std::string(c.message) + ".\nProgram terminated.\n");
  }
}

TEST(ReadSettings, TheRunsOwnLongOptionsLeaveHelpAndVersionToTheNextOne) {
  const struct {
    const char* tail;
    int exitCode;     // -1: the program goes on to read the settings
    const char* out;  // the start of standard output; none when it goes on
  } cases[] = {
      {"--dry-run --help", 0, "Usage: kestravo [Log]"},
      {"--archive=old.gz x.log --version", 0, "KESTRAVO V2.0"},
      {"--archive --help", 0, "Usage: kestravo [Log]"},
      {"-Archive: --dry-run --version", 0, "KESTRAVO V2.0"},
      {"--dry-run --archive=old.gz", -1, ""},
      {"--quiet --help", 0, "Usage: kestravo [Log]"},
      {"--quiet --version", 0, "KESTRAVO V2.0"},
      // A switch refused once the settings are read does not hide the help.
      {"-SaveDay:14 x y --help", 0, "Usage: kestravo [Log]"},
      {"--dry-run --verbose --help", -1, ""},
  };
  for (const auto& c : cases) {
    MemoryHost host;
    host.tail = c.tail;
    host.Install();
    const auto run = NewRun();
    EXPECT_EQ(ExitOf(*run, AnswerHelpOrVersion()), c.exitCode) << c.tail;
    if (c.exitCode == -1) {
      EXPECT_EQ(host.standardOutput, "") << c.tail;
    } else {
      EXPECT_EQ(host.standardOutput.rfind(c.out, 0), 0u) << c.tail << "\n" << host.standardOutput;
    }
  }
}

TEST(ReadSettings, ACommandLineThatDidNotFitIsFatal) {
  MemoryHost host;
  host.tail = "-NoEMSI";
  host.tailTooLong = true;
  host.Install();
  const auto run = NewRun();
  EXPECT_EQ(ExitOf(*run, ReadSettings(run->settings)), 1);
  EXPECT_EQ(host.console, "Fatal error: command line too long.\nProgram terminated.\n");
}

}  // namespace
}  // namespace kestravo
