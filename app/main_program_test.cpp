#include "app/main_program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "app/dos_names.h"
#include "app/log_replacement.h"
#include "app/log_sinks.h"
#include "app/minimization_pass.h"
#include "app/settings.h"
#include "app/test_run.h"
#include "app/usage_screen.h"
#include "runtime/file_access.h"
#include "runtime/interrupts.h"
#include "runtime/io_status.h"
#include "runtime/memory_host.h"

namespace kestravo {
namespace {

std::string Line(const std::string& message) { return "15/03 09:55:04 " + message + "\r\n"; }

// A small log with a Calling run and an EMSI block; 286 bytes.
const std::string kLog =
    Line("Session begins") + Line("Calling 2:5020/52") + Line("Calling 2:5020/52") +
    Line("Calling 2:5020/52") + Line("Remote date/time is 15 Mar 11 9:55") +
    Line("System: Moscow Station") + Line("Handshake: ZedZap") + Line("Session ends");
// The same with the inner Calling line dropped; 252 bytes.
const std::string kLogMinimized =
    Line("Session begins") + Line("Calling 2:5020/52") + Line("Calling 2:5020/52") +
    Line("Remote date/time is 15 Mar 11 9:55") + Line("System: Moscow Station") +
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
// under the name the first rename frees. Every file operation is counted, so
// an interrupt or a failure can be put at the n-th of them, and the
// replacement's state at that moment is noted.
class FaultyHost : public MemoryHost {
 public:
  const Run* run = nullptr;  // the run at work on this host
  LogState State() const { return run == nullptr ? LogState::kUntouched : run->replacement.state; }
  InterruptKind interruptAtRead = InterruptKind::kNone;
  bool writeFailsOnce = false;
  int calls = 0;
  int interruptAtCall = 0;  // 0: never
  int failAtCall = 0;       // 0: never; the call fails with 5
  LogState stateAtFault = LogState::kUntouched;
  std::string opAtFault;  // the call that failed
  bool backupAtFault = false;
  // Run before each counted call: another program at work beside the run.
  std::function<void(FaultyHost&, std::string_view op)> beside;
  // Calls of this kind fail with 5 once the new log has been swapped in.
  std::string failWhenSwapped;
  // Creating or erasing a file of this name fails with 5, as in a directory
  // the run's user may not change.
  std::string refused;
  // The claim of the n-th LockFile fails, as when another run holds the file.
  int refuseLockAt = 0;
  int locks = 0;

  // Counts a call; true when it is to fail.
  bool Tick(std::string_view op) {
    ++calls;
    if (beside) beside(*this, op);
    if (op == failWhenSwapped && State() == LogState::kSwapped) return true;
    if (calls == interruptAtCall) {
      NoteInterrupt(InterruptKind::kHostRequest);
      stateAtFault = State();
    }
    if (calls == failAtCall) {
      stateAtFault = State();
      opAtFault = op;
      backupAtFault = Exists("T-MAIL.BAK");
    }
    return calls == failAtCall;
  }
  int Open(std::string_view name, OpenMode mode, FileHandle* out) override {
    const bool creating = mode == OpenMode::kCreateExclusive;
    if (creating && name == refused) return 5;
    return Tick("Open") ? 5 : MemoryHost::Open(name, mode, out);
  }
  // A claim that fails is another run's.
  int LockFile(FileHandle h) override {
    const bool refusedHere = ++locks == refuseLockAt;
    return Tick("LockFile") || refusedHere ? 5 : MemoryHost::LockFile(h);
  }
  int Read(FileHandle h, void* buf, size_t size, size_t* got) override {
    if (interruptAtRead != InterruptKind::kNone) {
      NoteInterrupt(interruptAtRead);
      interruptAtRead = InterruptKind::kNone;
    }
    if (Tick("Read")) return 5;
    return MemoryHost::Read(h, buf, size, got);
  }
  // The log is read at the offsets its reader keeps: a read as any other.
  int ReadAt(FileHandle h, int64_t offset, void* buf, size_t size, size_t* got) override {
    if (interruptAtRead != InterruptKind::kNone) {
      NoteInterrupt(interruptAtRead);
      interruptAtRead = InterruptKind::kNone;
    }
    if (Tick("Read")) return 5;
    return MemoryHost::ReadAt(h, offset, buf, size, got);
  }
  int Write(FileHandle h, const void* buf, size_t size) override {
    if (Tick("Write")) return 5;
    int rc = MemoryHost::Write(h, buf, size);
    if (rc != 0 && writeFailsOnce) failWritesAfterBytes = -1;
    return rc;
  }
  int Close(FileHandle h) override {
    int rc = MemoryHost::Close(h);
    return Tick("Close") ? 5 : rc;
  }
  int Sync(FileHandle h) override { return Tick("Sync") ? 5 : MemoryHost::Sync(h); }
  int SyncDirectoryOf(std::string_view name) override {
    return Tick("SyncDirectoryOf") ? 5 : MemoryHost::SyncDirectoryOf(name);
  }
  int Erase(std::string_view name) override {
    if (name == refused) return 5;
    return Tick("Erase") ? 5 : MemoryHost::Erase(name);
  }
  int SwapIn(std::string_view log, std::string_view fresh, std::string_view backup,
             FileHandle h) override {
    return Tick("SwapIn") ? 5 : MemoryHost::SwapIn(log, fresh, backup, h);
  }
  int Rename(std::string_view from, std::string_view to, bool replace) override {
    if (Tick("Rename")) return 5;
    return MemoryHost::Rename(from, to, replace);
  }
  int Truncate(FileHandle h, int64_t size) override {
    return Tick("Truncate") ? 5 : MemoryHost::Truncate(h, size);
  }
  // A hold that fails is one the host cannot have, or, from writers, one a
  // writer kept the file from all through the wait.
  Sharing SharingOf(FileHandle h, Writer* who) override {
    return Tick("SharingOf") ? Sharing::kWriter : MemoryHost::SharingOf(h, who);
  }
  Sharing HoldFromWriters(FileHandle h, std::string_view name, Writer* who) override {
    return Tick("HoldFromWriters") ? Sharing::kBusyUnseen
                                   : MemoryHost::HoldFromWriters(h, name, who);
  }
  bool WriterWaits(FileHandle h) override {
    return Tick("WriterWaits") || MemoryHost::WriterWaits(h);
  }
  bool HoldFromOpeners(FileHandle h) override {
    return !Tick("HoldFromOpeners") && MemoryHost::HoldFromOpeners(h);
  }
  void LetGo(FileHandle h) override {
    Tick("LetGo");
    MemoryHost::LetGo(h);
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
    run = NewRun();
    host.run = run.get();
  }
  int Run() {
    Start();
    return RunProgram(*run);
  }
  Outcome OpenTheLogs() { return OpenLogs(run->settings, run->replacement, run->archive); }
  std::map<std::string, std::string> Contents() const {
    std::map<std::string, std::string> contents;
    for (const auto& [name, file] : host.files) contents[name] = file.data;
    return contents;
  }
  std::map<std::string, uint16_t> Attrs() const {
    std::map<std::string, uint16_t> attrs;
    for (const auto& [name, file] : host.files) attrs[name] = file.attr;
    return attrs;
  }
  bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
  }
  FaultyHost host;
  std::unique_ptr<kestravo::Run> run;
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
      {"LF line ends stay LF", "a\nb\n", 0, false, "a\nb\n",
       "Done. 4 bytes - 4 bytes. 0 % saved (0 bytes)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host = FaultyHost{};
    host.files["T-MAIL.LOG"] = {c.log, c.attr};
    if (c.emptyBackup) host.files["T-MAIL.BAK"] = {};
    ASSERT_EQ(Run(), 0) << host.standardOutput << host.console;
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

// A quiet run that succeeds says nothing, on a terminal too (no cursor
// moves); one that ends any other way says exactly what it would have said
// without the switch, banner and progress line included.
TEST_F(MainProgramTest, AQuietRunSaysNothingUnlessItFails) {
  struct Case {
    const char* what;
    std::function<void(FaultyHost&)> setup;
    const char* tail;
    bool terminal;
    int exitCode;
  } cases[] = {
      {"success", [](FaultyHost& h) { h.files["T-MAIL.LOG"].data = kLog; }, "", false, 0},
      {"success on a terminal", [](FaultyHost& h) { h.files["T-MAIL.LOG"].data = kLog; }, "", true,
       0},
      {"success with a cut-off", [](FaultyHost& h) { h.files["T-MAIL.LOG"].data = kLog; },
       "-SaveDays:3 -NoEMSI", true, 0},
      {"a missing log", [](FaultyHost&) {}, "", false, 1},
      {"a refused switch", [](FaultyHost& h) { h.files["T-MAIL.LOG"].data = kLog; }, "-NoEMS",
       false, 1},
      {"a write that fails: a run-time error",
       [](FaultyHost& h) {
         h.files["T-MAIL.LOG"].data = BigLog();
         h.failWritesAfterBytes = 65536;
       },
       "", true, 101},
      {"an interrupt",
       [](FaultyHost& h) {
         h.files["T-MAIL.LOG"].data = kLog;
         h.interruptAtRead = InterruptKind::kUserBreak;
       },
       "", true, 255},
      // The dry run reports what it found whatever the switch says.
      {"a dry run", [](FaultyHost& h) { h.files["T-MAIL.LOG"].data = kLog; }, "-DryRun", false, 0},
      {"the help screen", [](FaultyHost&) {}, "-?", false, 0},
  };
  for (const Case& c : cases) {
    for (const char* quiet : {"-Quiet", "/q", "--quiet"}) {
      SCOPED_TRACE(std::string(c.what) + " " + quiet);
      host = FaultyHost{};
      c.setup(host);
      host.terminal = c.terminal;
      host.tail = c.tail;
      ASSERT_EQ(Run(), c.exitCode) << host.console;
      const std::string console = host.console, out = host.standardOutput;
      const auto files = Contents();
      ASSERT_NE(console, "");

      host = FaultyHost{};
      c.setup(host);
      host.terminal = c.terminal;
      host.tail = std::string(c.tail) + " " + quiet;
      ASSERT_EQ(Run(), c.exitCode) << host.console;
      EXPECT_EQ(Contents(), files);
      const bool silent =
          c.exitCode == 0 && std::string(c.tail) != "-DryRun" && std::string(c.tail) != "-?";
      EXPECT_EQ(host.console, silent ? "" : console);
      EXPECT_EQ(host.standardOutput, silent ? "" : out);
    }
  }
}

TEST_F(MainProgramTest, LongOptionsAreAnsweredOrRefusedBeforeAnyFileIsTouched) {
  const std::string version =
      "KESTRAVO V2.0  T-Mail log minimizer\n"
      "KESTRAVO is freeware: it may be used, copied and given away free of charge.\n";
  std::string screen;
  for (int i = 0; i < kUsageLineCount; ++i) screen += std::string(UsageLine(i).View()) + "\n";
  const std::string english =
      "Usage: kestravo [Log] [-NoEMSI] [-SaveDays:nn] [-NoMin] [-SaveFut]\n";
  const std::string russian =
      std::string(Cp866FromUtf8(u8"Запуск: kestravo [Лог] [-NoEMSI] [-SaveDays:nn] "
                                u8"[-NoMin] [-SaveFut]")
                      .View()) +
      "\n";
  struct Case {
    const char* tail;
    bool russianUser;
    int exitCode;
    std::string out;         // standard output; `english` stands for the English usage
    std::string consoleEnd;  // the console's last bytes, all of it when `out` is not empty
  } cases[] = {
      {"--version -NoEMSI -SaveDays:99999999", false, 0, version, ""},
      {"x.log --help", false, 0, english, ""},
      {"--help", true, 0, russian, ""},
      // The first long option on the line decides.
      {"--help --version", false, 0, english, ""},
      {"--version --help --verbose", false, 0, version, ""},
      {"--verbose --help", false, 1, "",
       "\nFatal error: unknown option \"--verbose\" (see kestravo --help).\nProgram terminated.\n"},
      // Quoted, it is the same word.
      {"'--version'", false, 0, version, ""},
      // The help screen wins over everything, long options too.
      {"--help -?", false, 0, "", screen},
      {"--verbose /h", false, 0, "", screen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    host = FaultyHost{};
    host.tail = c.tail;
    host.russianUser = c.russianUser;
    host.files["T-MAIL.LOG"].data = kLog;
    host.files["T-MAIL.BAK"].data = "left over";
    EXPECT_EQ(Run(), c.exitCode);
    EXPECT_EQ(Contents(), (std::map<std::string, std::string>{{"T-MAIL.LOG", kLog},
                                                              {"T-MAIL.BAK", "left over"}}));
    if (c.out == english || c.out == russian) {
      EXPECT_EQ(host.standardOutput.rfind(c.out, 0), 0u) << host.standardOutput;
    } else {
      EXPECT_EQ(host.standardOutput, c.out);
    }
    if (c.out.empty()) {
      EXPECT_TRUE(EndsWith(host.console, c.consoleEnd)) << host.console;
    } else {
      EXPECT_EQ(host.console, c.consoleEnd);
    }
  }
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
  // What the host says of a failure; the reason line gives it as it is.
  const std::string kWords = "\"T-MAIL.LOG\": the host's words";
  const std::string kDirectoryAdvice =
      "; the user who runs kestravo must be able to create and erase files in the log's directory.";
  struct Case {
    const char* what;
    std::function<void(FaultyHost&)> setup;
    std::string message;
    std::string reason = {};  // the line of plain words after the report, if any
  } cases[] = {
      {"missing log", [](FaultyHost&) {}, denied,
       kWords + "; name the log, or its directory ending in \"/\", as the first argument."},
      {"log is a directory", [&](FaultyHost& h) { h.files["T-MAIL.LOG"] = directory; }, denied,
       kWords + "."},
      {"log cannot be opened",
       [](FaultyHost& h) {
         h.files["T-MAIL.LOG"].data = kLog;
         h.failOpenCode = 5;
       },
       denied, kWords + "."},
      {"non-empty backup",
       [](FaultyHost& h) {
         h.files["T-MAIL.LOG"].data = kLog;
         h.files["T-MAIL.BAK"].data = Line("older log");
       },
       exists},
      {"only a backup is left", [](FaultyHost& h) { h.files["T-MAIL.BAK"].data = kLog; }, exists},
      {"backup name cannot be created",
       [&](FaultyHost& h) {
         h.files["T-MAIL.LOG"].data = kLog;
         h.files["T-MAIL.BAK"] = directory;
       },
       "cannot creating temporary file", "\"T-MAIL.BAK\" is a directory; move it out of the way."},
      {"log cannot be renamed",
       [](FaultyHost& h) {
         h.files["T-MAIL.LOG"].data = kLog;
         h.failRenameCode = 5;
       },
       "cannot rename T-Mail log file \"T-MAIL.LOG\""},
      {"the swap fails with the device",
       [](FaultyHost& h) {
         h.files["T-MAIL.LOG"].data = kLog;
         h.failSwapCode = 160;
       },
       "cannot rename T-Mail log file \"T-MAIL.LOG\""},
      {"a directory under the temporary name",
       [&](FaultyHost& h) {
         h.files["T-MAIL.LOG"].data = kLog;
         h.files["T-MAIL.$$$"] = directory;
       },
       "cannot creating temporary file", "\"T-MAIL.$$$\" is a directory; move it out of the way."},
      {"read-only log beside a backup with data",
       [](FaultyHost& h) {
         h.files["T-MAIL.LOG"] = {kLog, kAttrReadOnly};
         h.files["T-MAIL.BAK"].data = Line("older log");
       },
       exists},
      {"read-only log that cannot be renamed",
       [](FaultyHost& h) {
         h.files["T-MAIL.LOG"] = {kLog, kAttrReadOnly};
         h.failRenameCode = 5;
       },
       "cannot rename T-Mail log file \"T-MAIL.LOG\""},
      {"another program has the log open for writing",
       [](FaultyHost& h) {
         h.files["T-MAIL.LOG"] = {kLog, kAttrReadOnly};
         h.OpenAsAnotherProgram("T-MAIL.LOG", {1234, "tmail"});
       },
       "cannot rename T-Mail log file \"T-MAIL.LOG\"",
       "\"T-MAIL.LOG\" is open for writing by process 1234 (tmail)"},
      {"a writer whose program has no name to show",
       [](FaultyHost& h) {
         h.files["T-MAIL.LOG"].data = kLog;
         h.OpenAsAnotherProgram("T-MAIL.LOG", {77, ""});
       },
       "cannot rename T-Mail log file \"T-MAIL.LOG\"",
       "\"T-MAIL.LOG\" is open for writing by process 77"},
      {"a writer the host cannot see has the log open",
       [](FaultyHost& h) {
         h.files["T-MAIL.LOG"].data = kLog;
         h.sharing = Sharing::kBusyUnseen;
       },
       "cannot rename T-Mail log file \"T-MAIL.LOG\"",
       "\"T-MAIL.LOG\" is open for writing by a process this run cannot see"},
      {"the log is a link someone else planted",
       [](FaultyHost& h) {
         h.files["/etc/passwd"].data = "root:x:0:0\n";
         h.links["T-MAIL.LOG"] = {"/etc/passwd", false};
       },
       denied, kWords + "."},
      {"a third name of the log stands under the backup name",
       [](FaultyHost& h) {
         h.files["T-MAIL.LOG"].data = kLog;
         h.files["T-MAIL.LOG"].inode = 77;
         h.files["T-MAIL.BAK"] = h.files["OTHER.LOG"] = h.files["T-MAIL.LOG"];
       },
       "cannot creating temporary file",
       "\"T-MAIL.BAK\" is one more name of the log, not one kestravo left."},
      // Known only once the head trim has read the whole log under the backup name.
      {"no line of the log is dated",
       [](FaultyHost& h) {
         h.tail = "-SaveDays:7";
         h.files["T-MAIL.LOG"] = {"+ 15 Mar 09:55:04 [1] binkd\n- 15 Mar 09:55:05 [1] done\n",
                                  kAttrReadOnly | kAttrHidden};
       },
       "no line dated DD/MM in T-Mail log file \"T-MAIL.LOG\""},
      {"another run holds the log",
       [](FaultyHost& h) {
         h.files["T-MAIL.LOG"].data = kLog;
         h.refuseLockAt = 1;
       },
       denied, "\"T-MAIL.LOG\" is held by another run of kestravo; run again when it has ended."},
      {"another run holds the new log as soon as it is made",
       [](FaultyHost& h) {
         h.files["T-MAIL.LOG"].data = kLog;
         h.refuseLockAt = 2;
       },
       "cannot creating temporary file",
       "\"T-MAIL.$$$\" is held by another run of kestravo; run again when it has ended."},
      {"the directory takes no new file",
       [](FaultyHost& h) {
         h.files["T-MAIL.LOG"].data = kLog;
         h.refused = "T-MAIL.$$$";
       },
       "cannot creating temporary file", "\"T-MAIL.$$$\": the host's words" + kDirectoryAdvice},
      {"an empty leftover backup cannot be erased",
       [](FaultyHost& h) {
         h.files["T-MAIL.LOG"].data = kLog;
         h.files["T-MAIL.BAK"].data = "";
         h.refused = "T-MAIL.BAK";
       },
       "cannot creating temporary file", "\"T-MAIL.BAK\": the host's words" + kDirectoryAdvice},
      {"a log whose owner the new log could not keep",
       [](FaultyHost& h) {
         h.files["T-MAIL.LOG"].data = kLog;
         h.ownerCheck = {false, true, "fido", "fido"};
       },
       "T-Mail log file \"T-MAIL.LOG\" belongs to fido",
       "the new log would not be fido's: run kestravo as fido or as root."},
      {"a log whose group the new log could not keep",
       [](FaultyHost& h) {
         h.files["T-MAIL.LOG"].data = kLog;
         h.ownerCheck = {false, false, "fido", "mail"};
       },
       "T-Mail log file \"T-MAIL.LOG\" belongs to fido:mail",
       "the new log would not be in the group mail: run kestravo as root, or as fido in the group "
       "mail."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host = FaultyHost{};
    host.failureText = "the host's words";
    c.setup(host);
    const auto before = Contents();
    const auto attrs = Attrs();
    EXPECT_EQ(Run(), 1);
    EXPECT_EQ(Contents(), before);
    EXPECT_EQ(Attrs(), attrs);
    const std::string reason = c.reason.empty() ? "" : c.reason + "\n";
    EXPECT_TRUE(
        EndsWith(host.console, "\nFatal error: " + c.message + ".\nProgram terminated.\n" + reason))
        << host.console;
    EXPECT_EQ(host.standardOutput, "");
  }
}

TEST_F(MainProgramTest, FailuresBeforeTheSwapLeaveTheLogUntouched) {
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
       "Minimization processing...\nDisk full or write error: the log \"T-MAIL.LOG\" is as it "
       "was.\n"},
      // Later writes would succeed: only examining each write notices the loss.
      {"one write fails in the middle of the pass", big,
       [](FaultyHost& h) {
         h.failWritesAfterBytes = 65536;
         h.writeFailsOnce = true;
       },
       101, true, "Disk full or write error: the log \"T-MAIL.LOG\" is as it was.\n"},
      {"device fails while writing", big,
       [](FaultyHost& h) {
         h.failWritesAfterBytes = 0;
         h.writeFaultCode = 160;
       },
       160, true, "Device write fault: the log \"T-MAIL.LOG\" is as it was.\n"},
      {"last block cannot be written", kLog, [](FaultyHost& h) { h.failWritesAfterBytes = 0; }, 101,
       true, "Disk full or write error: the log \"T-MAIL.LOG\" is as it was.\n"},
      {"new log cannot be committed", kLog, [](FaultyHost& h) { h.failSyncCode = 5; }, 5, true,
       "Access denied: the log \"T-MAIL.LOG\" is as it was.\n"},
      {"user break while copying", big,
       [](FaultyHost& h) { h.interruptAtRead = InterruptKind::kUserBreak; }, 255, false,
       "Minimization processing...\n^C\nInterrupted: the log \"T-MAIL.LOG\" is as it was.\n"},
      {"host request while copying", big,
       [](FaultyHost& h) { h.interruptAtRead = InterruptKind::kHostRequest; }, 255, false,
       "Minimization processing...\nInterrupted: the log \"T-MAIL.LOG\" is as it was.\n"},
  };
  const std::regex report("Runtime error [0-9]{3} at [0-9A-F]{4}:[0-9A-F]{4}\\.\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host = FaultyHost{};
    host.files["T-MAIL.LOG"] = {c.log, kAttrReadOnly};
    c.setup(host);
    EXPECT_EQ(Run(), c.exitCode);
    EXPECT_EQ(Contents(), (std::map<std::string, std::string>{{"T-MAIL.LOG", c.log}}));
    EXPECT_EQ(host.files["T-MAIL.LOG"].attr, kAttrReadOnly);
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

// The pass looks for an interrupt before each read. One that comes after
// its last read is seen where the run looks next: a run stops before the
// swap, a dry run, which looks no more, reports what it found, and a log
// without a date is refused as ever.
TEST_F(MainProgramTest, AnInterruptAfterThePassesLastReadIsSeenWhereTheRunLooksNext) {
  const std::string big = BigLog();
  const std::string undated = "Another mailer's log\r\nwithout a date\r\n";
  const struct {
    const char* what;
    const std::string& log;
    const char* tail;
    int exitCode;
    const char* consoleEnd;
  } cases[] = {
      {"a run, at its one read", kLog, "", 255,
       "Minimization processing...\n^C\nInterrupted: the log \"T-MAIL.LOG\" is as it was.\n"},
      {"a dry run, at its one read", kLog, "-DryRun", 0,
       "Minimization processing...\nDry run: 286 bytes - 252 bytes. 12 % would be saved (34 "
       "bytes).\nLines to drop: 0 by date, 0 of EMSI detail, 1 of Calling/Polling runs.\nNothing "
       "was changed.\n"},
      {"a run of a log without a date, at its one read", undated, "-SaveDays:1", 1,
       "Fatal error: no line dated DD/MM in T-Mail log file \"T-MAIL.LOG\".\nProgram "
       "terminated.\n"},
      {"a dry run, in the middle of its reads", big, "-DryRun", 255,
       "Minimization processing...\n^C\nInterrupted: the log \"T-MAIL.LOG\" is as it was.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host = FaultyHost{};
    host.files["T-MAIL.LOG"].data = c.log;
    host.tail = c.tail;
    host.interruptAtRead = InterruptKind::kUserBreak;
    EXPECT_EQ(Run(), c.exitCode);
    EXPECT_EQ(Contents(), (std::map<std::string, std::string>{{"T-MAIL.LOG", c.log}}));
    EXPECT_EQ(host.standardOutput, "");
    EXPECT_TRUE(EndsWith(host.console, c.consoleEnd)) << host.console;
  }
}

// Once the new log has the log's name nothing goes back: a failure leaves
// the new log under the name and the old one under the backup name, and
// the console says so before the run-time error report.
// The report names the step that failed: the sync of a round of carried
// lines has a place of its own, apart from the sync that ends the copy
// before the swap.
TEST_F(MainProgramTest, FailuresAfterTheSwapKeepBothLogsAndSaySo) {
  const struct {
    const char* op;
    const char* report;
  } cases[] = {
      {"Sync", "Runtime error 005 at 0007:0058.\n"},
      {"Close", "Runtime error 005 at 0007:0052.\n"},
      {"Erase", "Runtime error 005 at 0007:0054.\n"},
      {"Read", "Runtime error 005 at 0007:0055.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    host = FaultyHost{};
    host.files["T-MAIL.LOG"].data = kLog;
    host.failWhenSwapped = c.op;
    const int code = Run();
    EXPECT_EQ(code, 5);
    EXPECT_EQ(Contents(), (std::map<std::string, std::string>{{"T-MAIL.LOG", kLogMinimized},
                                                              {"T-MAIL.BAK", kLog}}));
    EXPECT_EQ(host.standardOutput, c.report);
    EXPECT_TRUE(EndsWith(host.console,
                         "Access denied: the new log is \"T-MAIL.LOG\"; the old log "
                         "is kept as \"T-MAIL.BAK\".\n"))
        << host.console;
  }
}

// Past the swap nothing goes back: the replacement keeps its failure, and a
// later step gives it again without touching a file, as the end of the run
// does when it puts back what it can.
TEST_F(MainProgramTest, AFailureAfterTheSwapStaysTheReplacements) {
  host.files["T-MAIL.LOG"].data = kLog;
  Start();
  run->settings.LogName = Str("T-MAIL.LOG");
  ASSERT_TRUE(OpenTheLogs().Ok());
  NewLogSink sink(run->replacement.out, nullptr, FaultSite{});
  Minimize(run->replacement.source, sink, RulesOf(run->settings));
  host.failWhenSwapped = "Erase";
  const Outcome first = CloseLogs(run->replacement, run->archive);
  ASSERT_EQ(first.kind(), Outcome::Kind::kRuntimeFault);
  EXPECT_EQ(first.number(), 5);
  EXPECT_EQ(run->replacement.state, LogState::kSwapped);
  const std::map<std::string, std::string> kept = {{"T-MAIL.LOG", kLogMinimized},
                                                   {"T-MAIL.BAK", kLog}};
  EXPECT_EQ(Contents(), kept);
  host.failWhenSwapped.clear();
  const int calls = host.calls;
  const Outcome again = CloseLogs(run->replacement, run->archive);
  EXPECT_EQ(again.kind(), Outcome::Kind::kRuntimeFault);
  EXPECT_EQ(again.number(), first.number());
  EXPECT_EQ(again.site(), first.site());
  EXPECT_EQ(host.calls, calls);
  EXPECT_EQ(RestoreLog(run->replacement, run->archive), 0);
  EXPECT_EQ(Contents(), kept);
  EXPECT_EQ(EndRun(*run, again), 5);
  EXPECT_EQ(Contents(), kept);
  EXPECT_TRUE(EndsWith(host.console,
                       "Access denied: the new log is \"T-MAIL.LOG\"; the old log "
                       "is kept as \"T-MAIL.BAK\".\n"))
      << host.console;
}

TEST_F(MainProgramTest, FatalErrorWhileAsideErasesTheNewLogAndLeavesTheLogAlone) {
  for (uint16_t attr : {uint16_t{0}, uint16_t{kAttrReadOnly},
                        uint16_t{kAttrReadOnly | kAttrHidden | kAttrArchive}}) {
    SCOPED_TRACE(attr);
    host = FaultyHost{};
    host.files["T-MAIL.LOG"] = {kLog, attr};
    Start();
    run->settings.LogName = Str("T-MAIL.LOG");
    ASSERT_TRUE(OpenTheLogs().Ok());
    ASSERT_EQ(host.State(), LogState::kAside);
    WriteStr(run->replacement.out, Str("partial"));
    WriteEol(run->replacement.out);
    ASSERT_EQ(TakeStatus(run->replacement.out), 0);
    EXPECT_EQ(EndRun(*run, Outcome::Fatal("boom")), 1);
    EXPECT_EQ(Contents(), (std::map<std::string, std::string>{{"T-MAIL.LOG", kLog}}));
    EXPECT_EQ(host.files["T-MAIL.LOG"].attr, attr);
    EXPECT_EQ(host.console, "Fatal error: boom.\nProgram terminated.\n");
    EXPECT_EQ(host.State(), LogState::kUntouched);
  }
}

TEST_F(MainProgramTest, NewLogIsWrittenAsideWhileTheLogKeepsItsName) {
  struct Case {
    const char* log;
    const char* temp;
  } cases[] = {
      {"T.L", "T.$$$"},
      {"C:\\MAIL\\T-MAIL.LOG", "C:\\MAIL\\T-MAIL.$$$"},
      {"TMAIL", "TMAIL.$$$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    host = FaultyHost{};
    host.files[c.log] = {kLog, kAttrReadOnly};
    Start();
    run->settings.LogName = Str(c.log);
    ASSERT_TRUE(OpenTheLogs().Ok());
    EXPECT_EQ(run->replacement.sizeBefore, 286);
    EXPECT_EQ(Contents(), (std::map<std::string, std::string>{{c.log, kLog}, {c.temp, ""}}));
    EXPECT_EQ(host.files[c.log].attr, kAttrReadOnly);
    EXPECT_EQ(host.State(), LogState::kAside);
    NewLogSink sink(run->replacement.out, nullptr, FaultSite{});
    Minimize(run->replacement.source, sink, RulesOf(run->settings));
    EXPECT_EQ(host.files[c.log].data, kLog);
    EXPECT_TRUE(CloseLogs(run->replacement, run->archive).Ok());
    EXPECT_EQ(Contents(), (std::map<std::string, std::string>{{c.log, kLogMinimized}}));
    EXPECT_EQ(host.State(), LogState::kReplaced);
  }
}

// A host that cannot look at the backup's name once the logs are swapped
// and closed, when the backup is to be erased.
class BlindToTheBackupHost : public FaultyHost {
 public:
  FileInfo Stat(std::string_view name) override {
    if (name == "T-MAIL.BAK" && State() == LogState::kSwapped &&
        run->replacement.out.mode == FileMode::kClosed) {
      return FileInfo{};
    }
    return FaultyHost::Stat(name);
  }
};

TEST(MainProgramBackup, ABackupThatCannotBeLookedAtIsNoSuccess) {
  BlindToTheBackupHost host;
  host.files["T-MAIL.LOG"].data = kLog;
  host.Install();
  const auto run = NewRun();
  host.run = run.get();
  EXPECT_EQ(RunProgram(*run), 162);
  EXPECT_EQ(host.files["T-MAIL.LOG"].data, kLogMinimized);
  EXPECT_EQ(host.files["T-MAIL.BAK"].data, kLog);
  EXPECT_NE(host.console.find("the old log is kept as \"T-MAIL.BAK\"."), std::string::npos)
      << host.console;
}

// A host whose files are all larger than 32 bits can count.
class HugeLogHost : public FaultyHost {
 public:
  int Size(FileHandle, int64_t* size) override {
    *size = 5'000'000'123;
    return 0;
  }
};

TEST(MainProgramSizes, TheLogsSizeIsNotCutTo32Bits) {
  HugeLogHost host;
  host.files["T-MAIL.LOG"].data = kLog;
  host.Install();
  const auto run = NewRun();
  run->settings.LogName = Str("T-MAIL.LOG");
  ASSERT_TRUE(OpenLogs(run->settings, run->replacement, run->archive).Ok());
  EXPECT_EQ(run->replacement.sizeBefore, 5'000'000'123);
}

TEST_F(MainProgramTest, BackupNameThatNamesTheLogItselfIsRefused) {
  for (const char* name : {"LOG.BAK", "log.bak", "Log.Bak", "LOG.$$$"}) {
    SCOPED_TRACE(name);
    host = FaultyHost{};
    host.files[name].data = kLog;
    Start();
    run->settings.LogName = Str(name);
    EXPECT_EQ(ExitOf(*run, OpenTheLogs()), 1);
    EXPECT_EQ(Contents(), (std::map<std::string, std::string>{{name, kLog}}));
    const std::string own = std::string(name).back() == '$' ? " has the temporary file's name"
                                                            : " would be its own backup";
    EXPECT_EQ(host.console,
              "Fatal error: cannot creating temporary file.\nProgram terminated.\n\"" +
                  std::string(name) + "\"" + own + "; give the log another name.\n");
  }
}

// Names go to the console as the host spells them, never read as code
// page 866: the report of a log in a folder with a Cyrillic UTF-8 name.
TEST_F(MainProgramTest, NamesInMessagesGoAsTheHostSpellsThem) {
  const std::string folder = "\xD0\xA4\xD0\xB8\xD0\xB4\xD0\xBE/";  // "Фидо/" in UTF-8
  for (bool dry : {false, true}) {
    SCOPED_TRACE(dry);
    host = FaultyHost{};
    host.tail = folder + (dry ? " -DryRun" : "");
    host.files[folder + "T-MAIL.LOG"].data = kLog;
    host.ownerCheck = {false, true, "\xD1\x84\xD0\xB8\xD0\xB4\xD0\xBE", "fido"};  // "фидо"
    EXPECT_EQ(Run(), 1);
    EXPECT_EQ(host.consoleAsIs,
              "T-Mail log file \"" + folder +
                  "T-MAIL.LOG\" belongs to \xD1\x84\xD0\xB8\xD0\xB4\xD0\xBE" +
                  "the new log would not be \xD1\x84\xD0\xB8\xD0\xB4\xD0\xBE's: run kestravo as " +
                  "\xD1\x84\xD0\xB8\xD0\xB4\xD0\xBE or as root.");
    EXPECT_EQ(Contents(), (std::map<std::string, std::string>{{folder + "T-MAIL.LOG", kLog}}));
  }
}

// What a killed run can leave is recognised, cleared and the job done.
TEST_F(MainProgramTest, EveryWayOfReplacingGivesTheSameLog) {
  struct Case {
    const char* what;
    std::function<void(FaultyHost&)> setup;
  } cases[] = {
      {"a plain run", [](FaultyHost&) {}},
      {"whether others write the log cannot be told",
       [](FaultyHost& h) { h.sharing = Sharing::kUnknown; }},
      {"an empty file under the backup name", [](FaultyHost& h) { h.files["T-MAIL.BAK"] = {}; }},
      {"an unfinished new log under the temporary name",
       [](FaultyHost& h) { h.files["t-mail.$$$"].data = "15/03 09:55:04 Sess"; }},
      // A run killed between linking the backup name and the rename.
      {"the log also stands under the backup name",
       [](FaultyHost& h) {
         h.files["T-MAIL.LOG"].inode = 77;
         h.files["T-MAIL.BAK"] = h.files["T-MAIL.LOG"];
         h.files["T-MAIL.$$$"].data = kLogMinimized;
       }},
      {"the log is a link the sysop made",
       [](FaultyHost& h) {
         h.files["store/t.log"] = h.files["T-MAIL.LOG"];
         h.files.erase("T-MAIL.LOG");
         h.links["T-MAIL.LOG"] = {"store/t.log", true};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host = FaultyHost{};
    host.files["T-MAIL.LOG"].data = kLog;
    c.setup(host);
    const std::string where = host.links.empty() ? "T-MAIL.LOG" : "store/t.log";
    ASSERT_EQ(Run(), 0) << host.standardOutput;
    EXPECT_EQ(Contents(), (std::map<std::string, std::string>{{where, kLogMinimized}}));
    EXPECT_TRUE(EndsWith(host.console, std::string(kLogSummary) + "\n")) << host.console;
  }
}

// Every file operation of a run in turn is interrupted, or fails: the
// replacement is caught in each of its states. Before the swap the log is
// as it was, read-only mark and all; after it, an interrupt waits for the
// end of the run and a failure keeps both logs.
TEST_F(MainProgramTest, InterruptOrFailureAtEveryCallLeavesTheLogOrCompletes) {
  host.files["T-MAIL.LOG"] = {kLog, kAttrReadOnly};
  ASSERT_EQ(Run(), 0);
  const int calls = host.calls;
  ASSERT_GT(calls, 10);
  std::map<LogState, int> interrupted, failed;
  for (int n = 1; n <= calls + 1; ++n) {
    for (bool interrupt : {true, false}) {
      SCOPED_TRACE(std::string(interrupt ? "interrupt at call " : "failure at call ") +
                   std::to_string(n));
      host = FaultyHost{};
      host.files["T-MAIL.LOG"] = {kLog, kAttrReadOnly};
      (interrupt ? host.interruptAtCall : host.failAtCall) = n;
      const int code = Run();
      if (host.calls < n) {
        EXPECT_EQ(code, 0);
        continue;
      }
      const LogState state = host.stateAtFault;
      ++(interrupt ? interrupted : failed)[state];
      if (code == 0) {
        // A hold the host cannot have only lets other programs in at once,
        // a writer said to wait for the old log is let in and the log held
        // again, and the old log's descriptor, closed once the file is
        // erased, has nothing left to lose.
        EXPECT_TRUE(interrupt || state == LogState::kReplaced ||
                    host.opAtFault == "HoldFromOpeners" || host.opAtFault == "LetGo" ||
                    host.opAtFault == "WriterWaits" ||
                    (host.opAtFault == "Close" && !host.backupAtFault))
            << host.opAtFault;
        EXPECT_EQ(Contents(), (std::map<std::string, std::string>{{"T-MAIL.LOG", kLogMinimized}}));
        EXPECT_TRUE(EndsWith(host.console, std::string(kLogSummary) + "\n")) << host.console;
        continue;
      }
      // The last step, the commit of the directory, fails with the log
      // replaced.
      if (state == LogState::kSwapped || state == LogState::kReplaced) {
        EXPECT_FALSE(interrupt);
        EXPECT_EQ(code, 5);
        auto files = Contents();
        files.erase("T-MAIL.BAK");  // gone only when the erase itself went through
        EXPECT_EQ(files, (std::map<std::string, std::string>{{"T-MAIL.LOG", kLogMinimized}}));
        continue;
      }
      EXPECT_EQ(code, interrupt ? 255 : code == 1 ? 1 : 5);
      auto files = Contents();
      // A temporary file whose erase failed is cleared by the next run.
      if (!interrupt && files.count("T-MAIL.$$$")) files.erase("T-MAIL.$$$");
      EXPECT_EQ(files, (std::map<std::string, std::string>{{"T-MAIL.LOG", kLog}}));
      EXPECT_EQ(host.files["T-MAIL.LOG"].attr, kAttrReadOnly);
    }
  }
  // The sweep saw the replacement in every state it passes through.
  for (auto* seen : {&interrupted, &failed}) {
    EXPECT_GT((*seen)[LogState::kUntouched], 0);
    EXPECT_GT((*seen)[LogState::kAside], 0);
    EXPECT_GT((*seen)[LogState::kSwapped], 0);
  }
  EXPECT_GT(interrupted[LogState::kReplaced], 0);
}

// Another program adds a line at each of the run's file operations, opening
// the log by its name every time, as DOS programs do: before the swap its
// lines go to the old log and are read by the pass or carried, after it to
// the new log. None is lost, doubled or cut; where the host can hold the new
// log from openers until the carry is done, they stand in the order
// written, and where it cannot, some may stand before older carried ones.
TEST_F(MainProgramTest, LinesOfAProgramThatReopensTheLogAreKeptWhole) {
  const std::string big = BigLog();
  for (bool holds : {true, false}) {
    SCOPED_TRACE(holds ? "the host holds" : "the host cannot hold");
    host = FaultyHost{};
    host.files["T-MAIL.LOG"].data = big;
    host.holdsFromOpeners = holds;
    if (!holds) host.holdAnswer = Sharing::kUnknown;
    std::vector<std::string> added;
    bool afterSwap = false;
    host.beside = [&](FaultyHost& h, std::string_view op) {
      if (h.State() == LogState::kUntouched) return;  // part of the old log
      // A line at every read would keep the pass from ever reaching the end.
      if (op == "Read" && added.size() > 1000) return;
      afterSwap = afterSwap || h.State() == LogState::kSwapped;
      added.push_back(Line("added by the mailer " + std::to_string(added.size())));
      h.AppendAsAnotherProgram("T-MAIL.LOG", added.back());
    };
    ASSERT_EQ(Run(), 0) << host.standardOutput;
    host.beside = nullptr;
    ASSERT_GT(added.size(), 5u);
    EXPECT_TRUE(afterSwap);
    const std::string log = host.files["T-MAIL.LOG"].data;
    std::string ours;
    std::vector<std::string> theirs;
    for (size_t start = 0, end; start < log.size(); start = end + 2) {
      end = log.find("\r\n", start);
      ASSERT_NE(end, std::string::npos);
      const std::string line = log.substr(start, end + 2 - start);
      if (line.find("added by the mailer") != std::string::npos) {
        theirs.push_back(line);
      } else {
        ours += line;
      }
    }
    EXPECT_EQ(ours, big);
    if (!holds) {
      std::sort(theirs.begin(), theirs.end());
      std::sort(added.begin(), added.end());
    }
    EXPECT_EQ(theirs, added);
    EXPECT_EQ(Contents().size(), 1u);
    EXPECT_EQ(host.lost, "");
  }
}

// A program opens the log while the pass runs and goes on writing to that
// descriptor across the swap, into the old log. Its lines until it closes
// are carried: the old log is erased only once no one has it open for
// writing and no one can open it. One that keeps it open to the end keeps
// it: the run ends with both logs, says who has the old one, and nothing
// the program writes afterwards is lost.
TEST_F(MainProgramTest, AWriterOfTheOldLogKeepsEveryLine) {
  struct Case {
    const char* what;
    const char* closesAt;  // the call before which the writer closes, or null
    Sharing hostAnswer;    // what the host's hold answers of its own
  } cases[] = {
      {"it writes after the last round and closes while the run waits to hold the old log",
       "HoldFromWriters", Sharing::kNoWriter},
      {"it keeps the old log open", nullptr, Sharing::kNoWriter},
      {"a writer the host cannot see keeps it open", nullptr, Sharing::kBusyUnseen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host = FaultyHost{};
    host.files["T-MAIL.LOG"].data = kLog;
    host.holdAnswer = c.hostAnswer;
    const bool seen = c.hostAnswer == Sharing::kNoWriter;
    const std::string late = Line("written after the swap"), last = Line("the last line");
    int writer = 0;
    host.beside = [&](FaultyHost& h, std::string_view op) {
      if (writer == 0 && h.State() == LogState::kAside && op == "Sync") {
        writer = h.OpenAsAnotherProgram("T-MAIL.LOG", {1234, "tmail"});
      } else if (writer > 0 && h.State() == LogState::kSwapped && op == "Sync") {
        h.WriteAsAnotherProgram(writer, late);
        writer = -writer;  // once
      } else if (writer < 0 && op == "HoldFromWriters") {
        h.WriteAsAnotherProgram(-writer, last);
        if (c.closesAt != nullptr) h.CloseAsAnotherProgram(-writer);
        writer = 0;
      }
    };
    const int code = Run();
    if (c.closesAt != nullptr) {
      EXPECT_EQ(code, 0) << host.console;
      EXPECT_EQ(Contents(),
                (std::map<std::string, std::string>{{"T-MAIL.LOG", kLogMinimized + late + last}}));
      EXPECT_EQ(host.lost, "");
      continue;
    }
    EXPECT_EQ(code, 5);
    EXPECT_EQ(host.standardOutput.rfind("Runtime error 005 at ", 0), 0u) << host.standardOutput;
    EXPECT_TRUE(EndsWith(host.console,
                         std::string("Access denied: the new log is \"T-MAIL.LOG\"; the old log "
                                     "is kept as \"T-MAIL.BAK\", open for writing by ") +
                             (seen ? "process 1234 (tmail)" : "a process this run cannot see") +
                             ".\n"))
        << host.console;
    // What it writes after the run goes into the backup, kept.
    const std::string later = Line("written after the run");
    host.WriteAsAnotherProgram(1, later);
    EXPECT_EQ(Contents(),
              (std::map<std::string, std::string>{{"T-MAIL.LOG", kLogMinimized + late + last},
                                                  {"T-MAIL.BAK", kLog + late + last + later}}));
    EXPECT_EQ(host.lost, "");
  }
}

// A program opens the old log by the backup's name, for writing, while the
// run holds it: its open waits. Erased now, the file would take its line
// into nothing; the run lets it in, and carries what it wrote.
TEST_F(MainProgramTest, AnOpenerOfTheHeldBackupIsLetInAndCarried) {
  host.files["T-MAIL.LOG"].data = kLog;
  const std::string line = Line("written through the backup's name");
  bool opened = false;
  host.beside = [&](FaultyHost& h, std::string_view op) {
    if (opened || op != "WriterWaits") return;
    opened = true;
    h.AppendAsAnotherProgram("T-MAIL.BAK", line);
  };
  ASSERT_EQ(Run(), 0) << host.console;
  EXPECT_TRUE(opened);
  EXPECT_EQ(Contents(), (std::map<std::string, std::string>{{"T-MAIL.LOG", kLogMinimized + line}}));
  EXPECT_EQ(host.lost, "");
}

// The swap stops with the old log under the backup name and the new one
// under the temporary name, as where the file system lets the log's name
// stand empty between two renames. A name left empty takes the new log; a
// file a mailer created there in that moment makes the old log go back,
// that file's lines (from every time it was created) at its end. Where the
// old log cannot go back, the run says where both are.
TEST_F(MainProgramTest, ASwapThatStopsHalfWayEndsWithOneCompleteLog) {
  const std::string added = Line("added by the mailer");
  const std::string kept =
      "Fatal error: cannot rename T-Mail log file \"T-MAIL.LOG\".\nProgram terminated.\n"
      "another program created the log \"T-MAIL.LOG\" again during the swap; ";
  struct Case {
    const char* what;
    std::function<void(FaultyHost&)> setup;
    int exitCode;
    std::map<std::string, std::string> files;
    std::string consoleEnd;
  } cases[] = {
      {"the log's name stays empty",
       [](FaultyHost&) {},
       0,
       {{"T-MAIL.LOG", kLogMinimized}},
       std::string(kLogSummary) + "\n"},
      {"a mailer creates the log's name",
       [&](FaultyHost& h) { h.createdInTheSwap = added; },
       1,
       {{"T-MAIL.LOG", kLog + added}},
       kept + "the old log is back under its name, that program's lines at its end.\n"},
      {"no second names, and a mailer creates it again each time it is taken away",
       [&](FaultyHost& h) {
         h.createdInTheSwap = added;
         h.createdAgain = 3;
         h.noSecondNames = true;
       },
       1,
       {{"T-MAIL.LOG", kLog + added + added + added + added}},
       kept + "the old log is back under its name, that program's lines at its end.\n"},
      {"a mailer creates it again each time, the name never empty",
       [&](FaultyHost& h) {
         h.createdInTheSwap = added;
         h.createdAgain = 3;
       },
       1,
       {{"T-MAIL.LOG", kLog + added}},
       kept + "the old log is back under its name, that program's lines at its end.\n"},
      {"the mailer's file cannot be moved",
       [&](FaultyHost& h) {
         h.createdInTheSwap = added;
         h.failRenameCode = 5;
       },
       1,
       {{"T-MAIL.LOG", added}, {"T-MAIL.BAK", kLog}},
       kept + "the old log is kept as \"T-MAIL.BAK\", and the lines added since are under the "
              "log's name: join the two.\n"},
  };
  for (const Case& c : cases) {
    for (uint16_t attr : {uint16_t{0}, uint16_t{kAttrReadOnly}}) {
      SCOPED_TRACE(std::string(c.what) + (attr != 0 ? ", read-only" : ""));
      host = FaultyHost{};
      host.files["T-MAIL.LOG"] = {kLog, attr};
      host.swapStopsHalfWay = true;
      c.setup(host);
      EXPECT_EQ(Run(), c.exitCode);
      EXPECT_EQ(Contents(), c.files);
      if (c.exitCode != 0 && c.files.count("T-MAIL.BAK") == 0) {
        EXPECT_EQ(host.files["T-MAIL.LOG"].attr, attr);
      }
      EXPECT_TRUE(EndsWith(host.console, c.consoleEnd)) << host.console;
      EXPECT_EQ(host.standardOutput, "");
    }
  }
}

// Someone puts another file in the place of the log or of the new log while
// the pass runs: the swap would replace a file that is not the one read, or
// give the log's name to one this run did not write. The run refuses, and
// the file put there stays.
TEST_F(MainProgramTest, NamesThatNoLongerStandForTheRunsFilesAreNotSwapped) {
  for (const char* name : {"T-MAIL.LOG", "T-MAIL.$$$"}) {
    SCOPED_TRACE(name);
    host = FaultyHost{};
    host.files["T-MAIL.LOG"].data = kLog;
    bool swapped = false;
    host.beside = [&](FaultyHost& h, std::string_view op) {
      if (swapped || op != "Sync") return;
      swapped = true;
      h.files[name] = {"someone else's file", 0, FileKind::kRegular, 999};
    };
    EXPECT_EQ(Run(), 1);
    EXPECT_TRUE(swapped);
    EXPECT_TRUE(EndsWith(host.console,
                         "Fatal error: cannot rename T-Mail log file \"T-MAIL.LOG\".\n"
                         "Program terminated.\n"))
        << host.console;
    auto expected = std::map<std::string, std::string>{{"T-MAIL.LOG", kLog}};
    expected[name] = "someone else's file";
    // The temporary name is erased by name on the way out.
    if (std::string_view(name) == "T-MAIL.$$$") expected.erase(name);
    EXPECT_EQ(Contents(), expected);
  }
}

// The old log ends in a CR whose LF arrives only after the pass has read to
// the end, and the late line after it comes in two pieces: the line end is
// one, and the late line is carried whole, not as two.
TEST_F(MainProgramTest, LinesSplitAcrossTheEndOfThePassStayWhole) {
  const std::string split = Line("split"), late = Line("late");
  host.files["T-MAIL.LOG"].data = kLog + split.substr(0, split.size() - 1);
  int step = 0;
  host.beside = [&](FaultyHost& h, std::string_view op) {
    // The pass is over when the new log is committed before the swap; each
    // round of carrying ends with another commit.
    if (step == 0 && op == "Sync") {
      h.files["T-MAIL.LOG"].data += "\n" + late.substr(0, 10);
      ++step;
    } else if (step == 1 && op == "Sync") {
      h.files["T-MAIL.BAK"].data += late.substr(10);
      ++step;
    }
  };
  ASSERT_EQ(Run(), 0) << host.standardOutput;
  EXPECT_EQ(step, 2);
  EXPECT_EQ(host.files["T-MAIL.LOG"].data, kLogMinimized + split + late);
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
    int32_t percent = 0;
    EXPECT_TRUE(SavedPercent(c.before, c.after, percent).Ok());
    EXPECT_EQ(percent, c.percent);
    run->replacement.sizeBefore = c.before;
    run->replacement.sizeAfter = c.after;
    host.console.clear();
    EXPECT_EQ(ExitOf(*run, WriteSummary(run->replacement)), -1);
    EXPECT_EQ(host.console, std::string(c.line) + "\n");
  }
}

}  // namespace
}  // namespace kestravo
