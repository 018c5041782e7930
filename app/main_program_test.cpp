#include "app/main_program.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "app/minimization_pass.h"
#include "app/settings.h"
#include "runtime/file_access.h"
#include "runtime/io_status.h"
#include "runtime/memory_host.h"

namespace kestravo {
namespace {

std::string Line(const std::string& message) { return "15/03 09:55:04 " + message + "\r\n"; }

// A small log with a Calling run and an EMSI block; 286 bytes.
const std::string kLog = Line("Session begins") + Line("Calling 2:5020/52") +
                         Line("Calling 2:5020/52") + Line("Calling 2:5020/52") +
                         Line("Remote date/time is 15 Mar 11 9:55") +
                         Line("System: Moscow Station") + Line("Handshake: ZedZap") +
                         Line("Session ends");
// The same with the inner Calling line dropped; 252 bytes.
const std::string kLogMinimized = Line("Session begins") + Line("Calling 2:5020/52") +
                                  Line("Calling 2:5020/52") +
                                  Line("Remote date/time is 15 Mar 11 9:55") +
                                  Line("System: Moscow Station") +
                                  Line("Handshake: ZedZap") + Line("Session ends");
const char* const kLogSummary = "Done. 286 bytes - 252 bytes. 12 % saved (34 bytes).";

// A log of about 170 KB: its copy is put out in several blocks while the
// pass is still running.
std::string BigLog() {
  std::string log;
  for (int i = 0; i < 5000; ++i) log += Line("Session line " + std::to_string(i));
  return log;
}

// A host that can interrupt the program at its first read of a file, as a
// signal would, whose disk can recover after one failed write, and where
// renames can fail from the n-th on or another program can create a file
// under the name the first rename frees.
class FaultyHost : public MemoryHost {
 public:
  InterruptKind interruptAtRead = InterruptKind::kNone;
  bool writeFailsOnce = false;
  int renameFailsFrom = 0;  // 0: never
  std::string intruderAtRename;
  int renames = 0;
  int Read(FileHandle h, void* buf, size_t size, size_t* got) override {
    if (interruptAtRead != InterruptKind::kNone) {
      NoteInterrupt(interruptAtRead);
      interruptAtRead = InterruptKind::kNone;
    }
    return MemoryHost::Read(h, buf, size, got);
  }
  int Write(FileHandle h, const void* buf, size_t size) override {
    int rc = MemoryHost::Write(h, buf, size);
    if (rc != 0 && writeFailsOnce) failWritesAfterBytes = -1;
    return rc;
  }
  int Rename(std::string_view from, std::string_view to, bool replace) override {
    if (renameFailsFrom != 0 && ++renames >= renameFailsFrom) return 5;
    int rc = MemoryHost::Rename(from, to, replace);
    if (rc == 0 && !intruderAtRename.empty()) {
      files[std::string(from)].data = intruderAtRename;
      intruderAtRename.clear();
    }
    return rc;
  }
};

std::vector<std::string> ConsoleLines(const std::string& console) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t lf; (lf = console.find('\n', start)) != std::string::npos; start = lf + 1) {
    lines.push_back(console.substr(start, lf - start));
  }
  if (start != console.size()) lines.push_back(console.substr(start));
  return lines;
}

class MainProgramTest : public ::testing::Test {
 protected:
  void Start() {
    host.Install();
    StartProgram();
  }
  int Run() {
    Start();
    return ExitCodeOf(RunProgram);
  }
  std::map<std::string, std::string> Contents() const {
    std::map<std::string, std::string> contents;
    for (const auto& [name, file] : host.files) contents[name] = file.data;
    return contents;
  }
  bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
  }
  FaultyHost host;
};

TEST_F(MainProgramTest, SuccessfulRunsReplaceTheLogAndReport) {
  struct Case {
    const char* what;
    std::string log;
    uint16_t attr;
    bool emptyBackup;
    std::string newLog;
    const char* summary;
  } cases[] = {
      {"default run", kLog, 0, false, kLogMinimized, kLogSummary},
      {"read-only log", kLog, kAttrReadOnly | kAttrArchive, false, kLogMinimized, kLogSummary},
      {"empty file under the backup name", kLog, 0, true, kLogMinimized, kLogSummary},
      {"empty log", "", 0, false, "", "Done. 0 bytes - 0 bytes. 0 % saved (0 bytes)."},
      {"LF line ends become CR LF", "a\nb\n", 0, false, "a\r\nb\r\n",
       "Done. 4 bytes - 6 bytes. -50 % saved (-2 bytes)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host = FaultyHost{};
    host.files["T-MAIL.LOG"] = {c.log, c.attr};
    if (c.emptyBackup) host.files["T-MAIL.BAK"] = {};
    ASSERT_EQ(Run(), 0) << host.standardOutput;
    EXPECT_EQ(Contents(), (std::map<std::string, std::string>{{"T-MAIL.LOG", c.newLog}}));
    EXPECT_EQ(host.files["T-MAIL.LOG"].attr, 0);
    EXPECT_EQ(host.standardOutput, "");
    std::vector<std::string> lines = ConsoleLines(host.console);
    ASSERT_EQ(lines.size(), 6u) << host.console;
    EXPECT_EQ(lines[0], "");
    EXPECT_NE(lines[1].find("V2.0"), std::string::npos);
    EXPECT_NE(lines[2].find("freeware"), std::string::npos);
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(lines[4], "Minimization processing...");
    EXPECT_EQ(lines[5], c.summary);
    EXPECT_TRUE(EndsWith(host.console, "\n"));
  }
}

TEST_F(MainProgramTest, VersionOnlyShowsTheBannerAndTouchesNoFile) {
  host.versionOnly = true;
  host.tail = "-NoEMSI -SaveDays:99999999";  // neither is acted on
  host.files["T-MAIL.LOG"].data = kLog;
  host.files["T-MAIL.BAK"].data = "left over";
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(Contents(), (std::map<std::string, std::string>{{"T-MAIL.LOG", kLog}, {"T-MAIL.BAK", "left over"}}));
  std::vector<std::string> lines = ConsoleLines(host.console);
  ASSERT_EQ(lines.size(), 4u) << host.console;
  EXPECT_NE(lines[1].find("V2.0"), std::string::npos);
  EXPECT_EQ(host.standardOutput, "");
}

TEST_F(MainProgramTest, OnATerminalTheSummaryTakesTheProgressLinesPlace) {
  host.terminal = true;
  host.files["T-MAIL.LOG"].data = kLog;
  ASSERT_EQ(Run(), 0);
  EXPECT_TRUE(EndsWith(host.console, std::string("\r\n\r\nMinimization processing...\r\n") +
                                         "\x1b[1A\r\x1b[K" + kLogSummary + "\r\n"))
      << host.console;
}

TEST_F(MainProgramTest, FatalErrorsReportAndLeaveTheFilesAsTheyWere) {
  const std::string denied = "access denied to T-Mail log file \"T-MAIL.LOG\"";
  const std::string exists = "backup file \"T-MAIL.BAK\" already exists";
  const MemoryHost::File directory{"", kAttrDirectory, FileKind::kDirectory};
  struct Case {
    const char* what;
    std::function<void(MemoryHost&)> setup;
    std::string message;
  } cases[] = {
      {"missing log", [](MemoryHost&) {}, denied},
      {"log is a directory", [&](MemoryHost& h) { h.files["T-MAIL.LOG"] = directory; }, denied},
      {"log cannot be opened",
       [](MemoryHost& h) {
         h.files["T-MAIL.LOG"].data = kLog;
         h.failOpenCode = 5;
       },
       denied},
      {"non-empty backup",
       [](MemoryHost& h) {
         h.files["T-MAIL.LOG"].data = kLog;
         h.files["T-MAIL.BAK"].data = Line("older log");
       },
       exists},
      {"only a backup is left", [](MemoryHost& h) { h.files["T-MAIL.BAK"].data = kLog; },
       exists},
      {"backup name cannot be created",
       [&](MemoryHost& h) {
         h.files["T-MAIL.LOG"].data = kLog;
         h.files["T-MAIL.BAK"] = directory;
       },
       "cannot creating temporary file"},
      {"log cannot be renamed",
       [](MemoryHost& h) {
         h.files["T-MAIL.LOG"].data = kLog;
         h.failRenameCode = 5;
       },
       "cannot rename T-Mail log file \"T-MAIL.LOG\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host = FaultyHost{};
    c.setup(host);
    const auto before = Contents();
    EXPECT_EQ(Run(), 1);
    EXPECT_EQ(Contents(), before);
    EXPECT_TRUE(EndsWith(host.console, "\nFatal error: " + c.message + ".\nProgram terminated.\n"))
        << host.console;
    EXPECT_EQ(host.standardOutput, "");
  }
}

TEST_F(MainProgramTest, FailuresAfterTheRenamePutTheLogBack) {
  const std::string big = BigLog();
  struct Case {
    const char* what;
    const std::string& log;
    std::function<void(FaultyHost&)> setup;
    int exitCode;
    bool report;
    const char* consoleEnd;
  } cases[] = {
      {"disk fills in the middle of the pass", big,
       [](FaultyHost& h) { h.failWritesAfterBytes = 65536; }, 101, true,
       "Minimization processing...\n"},
      // Later writes would succeed: only examining each write notices the loss.
      {"one write fails in the middle of the pass", big,
       [](FaultyHost& h) {
         h.failWritesAfterBytes = 65536;
         h.writeFailsOnce = true;
       },
       101, true, "Minimization processing...\n"},
      {"device fails while writing", big,
       [](FaultyHost& h) {
         h.failWritesAfterBytes = 0;
         h.writeFaultCode = 160;
       },
       160, true, "Minimization processing...\n"},
      {"last block cannot be written", kLog,
       [](FaultyHost& h) { h.failWritesAfterBytes = 0; }, 101, true,
       "Minimization processing...\n"},
      {"new log cannot be committed", kLog, [](FaultyHost& h) { h.failSyncCode = 5; },
       5, true, "Minimization processing...\n"},
      {"close fails", kLog, [](FaultyHost& h) { h.failCloseCode = 6; }, 6, true,
       "Minimization processing...\n"},
      {"user break while copying", big,
       [](FaultyHost& h) { h.interruptAtRead = InterruptKind::kUserBreak; }, 255, false,
       "Minimization processing...\n^C\n"},
      {"host request while copying", big,
       [](FaultyHost& h) { h.interruptAtRead = InterruptKind::kHostRequest; }, 255, false,
       "Minimization processing...\n"},
  };
  const std::regex report("Runtime error [0-9]{3} at [0-9A-F]{4}:[0-9A-F]{4}\\.\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host = FaultyHost{};
    host.files["T-MAIL.LOG"].data = c.log;
    c.setup(host);
    EXPECT_EQ(Run(), c.exitCode);
    EXPECT_EQ(Contents(), (std::map<std::string, std::string>{{"T-MAIL.LOG", c.log}}));
    if (c.report) {
      EXPECT_TRUE(std::regex_match(host.standardOutput, report)) << host.standardOutput;
      char number[8];
      std::snprintf(number, sizeof number, " %03d ", c.exitCode);
      EXPECT_NE(host.standardOutput.find(number), std::string::npos);
    } else {
      EXPECT_EQ(host.standardOutput, "");
      EXPECT_LT(host.bytesWritten, 65536);  // noticed before a block of the copy went out
    }
    EXPECT_TRUE(EndsWith(host.console, c.consoleEnd)) << host.console;
  }
}

TEST_F(MainProgramTest, LogThatCannotBePutBackStaysWholeUnderTheBackupName) {
  const std::string intruder = Line("written by the mailer meanwhile");
  struct Case {
    const char* what;
    std::function<void(FaultyHost&)> setup;
    int exitCode;
    std::map<std::string, std::string> files;
  } cases[] = {
      // The half-written new log must not stay under the log's name.
      {"renaming back fails",
       [](FaultyHost& h) {
         h.failWritesAfterBytes = 0;
         h.renameFailsFrom = 2;
       },
       101, {{"T-MAIL.BAK", kLog}}},
      // A file the program did not create is not replaced.
      {"another program created the log meanwhile",
       [&](FaultyHost& h) { h.intruderAtRename = intruder; }, 5,
       {{"T-MAIL.LOG", intruder}, {"T-MAIL.BAK", kLog}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host = FaultyHost{};
    host.files["T-MAIL.LOG"].data = kLog;
    c.setup(host);
    EXPECT_EQ(Run(), c.exitCode);
    EXPECT_EQ(Contents(), c.files);
    EXPECT_EQ(host.standardOutput.rfind("Runtime error ", 0), 0u) << host.standardOutput;
  }
}

TEST_F(MainProgramTest, FatalErrorAfterTheRenameRemovesTheNewLogAndRenamesBack) {
  host.files["T-MAIL.LOG"] = {kLog, kAttrReadOnly};
  Start();
  Settings.LogName = Str("T-MAIL.LOG");
  OpenLogs();
  ASSERT_TRUE(LogAtBackup);
  ASSERT_TRUE(NewLogCreated);
  ASSERT_EQ(WriteLine(OutLog, Str("partial")), 0);
  EXPECT_EQ(ExitCodeOf([] { FatalError(Str("boom")); }), 1);
  EXPECT_EQ(Contents(), (std::map<std::string, std::string>{{"T-MAIL.LOG", kLog}}));
  EXPECT_EQ(host.console, "Fatal error: boom.\nProgram terminated.\n");
  EXPECT_FALSE(LogAtBackup);
  EXPECT_FALSE(NewLogCreated);
}

TEST_F(MainProgramTest, LogStandsUnderTheBackupNameOnlyWhileTheRunLasts) {
  struct Case {
    const char* log;
    const char* backup;
  } cases[] = {
      {"T.L", "T.BAK"},
      {"C:\\MAIL\\T-MAIL.LOG", "C:\\MAIL\\T-MAIL.BAK"},
      {"TMAIL", "TMAIL.BAK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    host = FaultyHost{};
    host.files[c.log].data = kLog;
    Start();
    Settings.LogName = Str(c.log);
    OpenLogs();
    EXPECT_EQ(SizeBefore, 286);
    EXPECT_EQ(Contents(), (std::map<std::string, std::string>{{c.backup, kLog}, {c.log, ""}}));
    MinimizationPass();
    CloseLogs();
    EXPECT_EQ(Contents(), (std::map<std::string, std::string>{{c.log, kLogMinimized}}));
    EXPECT_FALSE(LogAtBackup);
    EXPECT_FALSE(NewLogCreated);
  }
}

TEST_F(MainProgramTest, BackupNameThatNamesTheLogItselfIsRefused) {
  for (const char* name : {"LOG.BAK", "log.bak", "Log.Bak"}) {
    SCOPED_TRACE(name);
    host = FaultyHost{};
    host.files[name].data = kLog;
    Start();
    Settings.LogName = Str(name);
    EXPECT_EQ(ExitCodeOf(OpenLogs), 1);
    EXPECT_EQ(Contents(), (std::map<std::string, std::string>{{name, kLog}}));
    EXPECT_EQ(host.console, "Fatal error: cannot creating temporary file.\nProgram terminated.\n");
  }
}

TEST(FormBackupName, ReplacesTheExtensionOfTheLastComponentWithBak) {
  struct Case {
    const char* log;
    const char* backup;
  } cases[] = {
      {"T-MAIL.LOG", "T-MAIL.BAK"},
      {"C:\\FD\\T-MAIL.LOG", "C:\\FD\\T-MAIL.BAK"},
      {"T.L", "T.BAK"},
      {"C:\\LOG.D\\TMAIL", "C:\\LOG.D\\TMAIL.BAK"},
      {"fido.d/tmail", "fido.d/tmail.BAK"},
      {"fido.d/t-mail.log", "fido.d/t-mail.BAK"},
      {"../x/log", "../x/log.BAK"},
      {"../log", "../log.BAK"},
      {"..\\log", "..\\log.BAK"},
      {"dir/.log", "dir/.BAK"},
      {"dir.d/TMAIL.", "dir.d/TMAIL.BAK"},
      {"TMAIL", "TMAIL.BAK"},
      {"TMAIL.", "TMAIL.BAK"},
      {"A.B.", "A.BAK"},
      {"X", "X.BAK"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormBackupName(Str(c.log)).View(), c.backup) << c.log;
  }
}

TEST(FormBackupName, ABackupLongerThanANameDoesNotFit) {
  struct Case {
    size_t length;  // of the log name, with its extension
    const char* extension;
    size_t backupLength;
  } cases[] = {
      {255, ".LOG", 255}, {253, ".L", 255}, {254, ".L", 256},
      {251, "", 255},     {252, "", 256},   {255, "", 259},
  };
  for (const Case& c : cases) {
    const std::string ext = c.extension;
    const std::string log = "d.d/" + std::string(c.length - 4 - ext.size(), 'x') + ext;
    SCOPED_TRACE(std::to_string(c.length) + " bytes, extension \"" + ext + "\"");
    EXPECT_EQ(BackupNameFits(Str(log)), c.backupLength <= 255);
    if (c.backupLength <= 255) {
      EXPECT_EQ(FormBackupName(Str(log)).len, c.backupLength);
    }
  }
}

TEST_F(MainProgramTest, NamesThatDoNotFitAreRefusedBeforeAnythingIsTouched) {
  auto name = [](size_t length, const std::string& end) {
    return std::string(length - end.size(), 'n') + end;
  };
  struct Case {
    const char* what;
    std::string tail;  // the log parameter
    std::string log;   // where the log lies
    bool fits;
  } cases[] = {
      {"directory of 244 bytes", name(244, "\\"), name(244, "\\") + "T-MAIL.LOG", true},
      {"directory of 245 bytes", name(245, "\\"), name(245, "\\") + "T-MAIL.LOG", true},
      // Cut to 255 bytes, the name would be this file's.
      {"directory of 246 bytes", name(246, "\\"), name(246, "\\") + "T-MAIL.LO", false},
      {"254 bytes, no extension", name(254, ""), name(254, ""), false},
      {"251 bytes, no extension", name(251, ""), name(251, ""), true},
      {"255 bytes with extension", name(255, ".LOG"), name(255, ".LOG"), true},
      {"254 bytes, one-letter extension", name(254, ".L"), name(254, ".L"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host = FaultyHost{};
    host.tail = c.tail;
    host.files[c.log].data = kLog;
    const auto before = Contents();
    if (c.fits) {
      EXPECT_EQ(Run(), 0) << host.console;
      EXPECT_EQ(Contents(), (std::map<std::string, std::string>{{c.log, kLogMinimized}}));
      continue;
    }
    EXPECT_EQ(Run(), 1);
    EXPECT_EQ(Contents(), before);
    EXPECT_TRUE(EndsWith(host.console, "\nFatal error: access denied to T-Mail log file \"" +
                                           c.tail + "\".\nProgram terminated.\n"))
        << host.console;
  }
}

TEST_F(MainProgramTest, SummaryValues) {
  struct Case {
    int64_t before, after;
    int32_t percent;
    const char* line;
  } cases[] = {
      {1000, 700, 30, "Done. 1000 bytes - 700 bytes. 30 % saved (300 bytes)."},
      {8, 5, 38, "Done. 8 bytes - 5 bytes. 38 % saved (3 bytes)."},
      {8, 9, -13, "Done. 8 bytes - 9 bytes. -13 % saved (-1 bytes)."},
      {3, 2, 33, "Done. 3 bytes - 2 bytes. 33 % saved (1 bytes)."},
      {0, 0, 0, "Done. 0 bytes - 0 bytes. 0 % saved (0 bytes)."},
      {1000, 1000, 0, "Done. 1000 bytes - 1000 bytes. 0 % saved (0 bytes)."},
      // Beyond 32 bits: no overflow stop, true sizes.
      {30000000000, 25000000000, 17,
       "Done. 30000000000 bytes - 25000000000 bytes. 17 % saved (5000000000 bytes)."},
      {21474837, 21474837, 0, "Done. 21474837 bytes - 21474837 bytes. 0 % saved (0 bytes)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Start();
    EXPECT_EQ(SavedPercent(c.before, c.after), c.percent);
    SizeBefore = c.before;
    SizeAfter = c.after;
    host.console.clear();
    EXPECT_EQ(ExitCodeOf(WriteSummary), -1);
    EXPECT_EQ(host.console, std::string(c.line) + "\n");
  }
}

}  // namespace
}  // namespace kestravo
