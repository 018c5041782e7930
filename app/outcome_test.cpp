#include "app/outcome.h"

#include <gtest/gtest.h>

#include <string>

#include "app/test_run.h"
#include "runtime/console.h"
#include "runtime/interrupts.h"
#include "runtime/io_status.h"
#include "runtime/memory_host.h"

namespace kestravo {
namespace {

class EndRunTest : public ::testing::Test {
 protected:
  void SetUp() override { host.Install(); }
  // A run that has found its log and set the new log aside.
  void Aside() {
    Replacement& r = run->replacement;
    r.named = true;
    r.logName = Str("T-MAIL.LOG");
    r.tempName = Str("T-MAIL.$$$");
    host.files["T-MAIL.$$$"].data = "partial";
    r.state = LogState::kAside;
  }

  MemoryHost host;
  std::unique_ptr<kestravo::Run> run = NewRun();
};

TEST_F(EndRunTest, ARuntimeFaultIsReportedOnStandardOutputWithItsNumberAsExitCode) {
  struct Case {
    int number;
    FaultSite site;
    const char* report;
  } cases[] = {
      {2, Site(0x0001, 0x0010), "Runtime error 002 at 0001:0010.\n"},
      {215, Site(0xABCD, 0x00EF), "Runtime error 215 at ABCD:00EF.\n"},
      {101, Site(0, 0), "Runtime error 101 at 0000:0000.\n"},
      {17, Site(0xFFFF, 0xFFFF), "Runtime error 017 at FFFF:FFFF.\n"},
  };
  for (const Case& c : cases) {
    host.Install();
    host.console.clear();
    host.standardOutput.clear();
    WriteStr(Console, Str("pending"));  // still in the console's buffer
    EXPECT_EQ(EndRun(*run, Outcome::Fault(c.number, c.site)), c.number);
    EXPECT_EQ(host.standardOutput, c.report);
    EXPECT_EQ(host.console, "pending");  // put out, and the report not there
  }
}

TEST_F(EndRunTest, EveryOutcomeHasItsExitCode) {
  EXPECT_EQ(Outcome::Success().ExitCode(), 0);
  EXPECT_EQ(Outcome::Done().ExitCode(), 0);
  EXPECT_EQ(Outcome::Fatal("no").ExitCode(), 1);
  EXPECT_EQ(Outcome::Fault(162, Site(1, 1)).ExitCode(), 162);
  EXPECT_EQ(Outcome::Fault(0x1FF, Site(1, 1)).ExitCode(), 0xFF);
  EXPECT_EQ(Outcome::Interrupted().ExitCode(), 255);
  EXPECT_FALSE(Outcome::Done().Ok());  // the run goes no further
  // A name of 255 bytes stands in the message whole.
  const std::string name(255, 'n');
  const Outcome o = Outcome::FatalNaming("backup file ", name, " already exists", "why");
  EXPECT_EQ(o.Message(), "backup file \"" + name + "\" already exists");
  EXPECT_EQ(o.Reason(), "why");
}

TEST_F(EndRunTest, AFatalErrorPutsTheLogBackThenReportsInTwoLinesAndItsReason) {
  Aside();
  EXPECT_EQ(EndRun(*run, Outcome::Fatal("boom")), 1);
  EXPECT_FALSE(host.Exists("T-MAIL.$$$"));
  EXPECT_EQ(run->replacement.state, LogState::kUntouched);
  EXPECT_EQ(host.console, "Fatal error: boom.\nProgram terminated.\n");
  EXPECT_EQ(host.standardOutput, "");

  host.console.clear();
  EXPECT_EQ(EndRun(*run, Outcome::Fatal("boom", "\"x\": No such file or directory.")), 1);
  EXPECT_EQ(host.console,
            "Fatal error: boom.\nProgram terminated.\n\"x\": No such file or directory.\n");
}

// What cannot be put back is the outcome then: the archive that could not
// be cut back to what it was is a run-time error in place of the refusal.
TEST_F(EndRunTest, AFatalErrorWhoseArchiveCannotBePutBackEndsAsThatFailure) {
  host.files["OLD.GZ"].data = "kept";
  Archive& a = run->archive;
  ASSERT_EQ(host.Open("OLD.GZ", OpenMode::kReadAppendFileOnly, &a.handle), 0);
  a.state = ArchiveState::kAppending;
  a.name = Str("OLD.GZ");
  a.sizeBefore = 4;
  host.failTruncateCode = 5;
  EXPECT_EQ(EndRun(*run, Outcome::Fatal("boom")), 5);
  EXPECT_EQ(host.standardOutput, "Runtime error 005 at 0001:0023.\n");
  EXPECT_EQ(host.console.find("Fatal error"), std::string::npos) << host.console;
}

TEST_F(EndRunTest, InterruptsEndWith255AfterTheLogIsPutBack) {
  struct Case {
    const char* what;
    bool terminal;
    InterruptKind first, second;
    const char* console;
  } cases[] = {
      {"user break", false, InterruptKind::kUserBreak, InterruptKind::kNone,
       "^C\nInterrupted: the log \"T-MAIL.LOG\" is as it was.\n"},
      {"user break on a terminal", true, InterruptKind::kUserBreak, InterruptKind::kNone,
       "^C\r\nInterrupted: the log \"T-MAIL.LOG\" is as it was.\r\n"},
      {"host request", false, InterruptKind::kHostRequest, InterruptKind::kNone,
       "Interrupted: the log \"T-MAIL.LOG\" is as it was.\n"},
      {"host request after a break", false, InterruptKind::kUserBreak, InterruptKind::kHostRequest,
       "Interrupted: the log \"T-MAIL.LOG\" is as it was.\n"},
      {"break after a host request", false, InterruptKind::kHostRequest, InterruptKind::kUserBreak,
       "Interrupted: the log \"T-MAIL.LOG\" is as it was.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host.terminal = c.terminal;
    host.Install();
    host.console.clear();
    run = NewRun();
    Aside();
    NoteInterrupt(c.first);
    if (c.second != InterruptKind::kNone) NoteInterrupt(c.second);
    EXPECT_EQ(EndRun(*run, Outcome::Interrupted()), 255);
    EXPECT_FALSE(host.Exists("T-MAIL.$$$"));
    EXPECT_EQ(host.console, c.console);
    EXPECT_EQ(host.standardOutput, "");
    EXPECT_FALSE(InterruptPending());
  }
}

TEST_F(EndRunTest, AFaultWhileAnInterruptIsPendingEndsAsTheInterrupt) {
  // A write the signal cut short fails; the run still ends as interrupted,
  // with the log put back, exit code 255 and no report.
  Aside();
  NoteInterrupt(InterruptKind::kHostRequest);
  EXPECT_EQ(EndRun(*run, Outcome::Fault(162, Site(1, 1))), 255);
  EXPECT_EQ(host.standardOutput, "");
  EXPECT_FALSE(host.Exists("T-MAIL.$$$"));
  EXPECT_FALSE(InterruptPending());
}

// Once the new log has the log's name an interrupt waits: it is not seen,
// a fault is reported as itself, and settling forgets the interrupt.
TEST_F(EndRunTest, ADeferredInterruptWaitsAndIsForgotten) {
  DeferInterrupts();
  NoteInterrupt(InterruptKind::kHostRequest);
  EXPECT_FALSE(InterruptPending());
  EXPECT_EQ(TakeInterrupt(), InterruptKind::kNone);
  EXPECT_EQ(EndRun(*run, Outcome::Fault(162, Site(1, 1))), 162);
  EXPECT_EQ(host.standardOutput, "Runtime error 162 at 0001:0001.\n");
  SettleInterrupts();
  NoteInterrupt(InterruptKind::kUserBreak);
  EXPECT_FALSE(InterruptPending());
}

// After the report, or the interrupt's end, the console gets one line in
// plain words: what happened and where the log is, once the run knows it.
TEST_F(EndRunTest, APlainWordsLineFollowsTheReportWhenTheRunHasALog) {
  struct Case {
    const char* what;
    bool named;
    Outcome outcome;
    const char* console;
  } cases[] = {
      {"disk full", true, Outcome::Fault(101, Site(1, 1)),
       "Disk full or write error: the log \"T-MAIL.LOG\" is as it was.\n"},
      {"an error without words of its own", true, Outcome::Fault(99, Site(1, 1)),
       "Run-time error: the log \"T-MAIL.LOG\" is as it was.\n"},
      {"interrupt", true, Outcome::Interrupted(),
       "Interrupted: the log \"T-MAIL.LOG\" is as it was.\n"},
      {"no log yet", false, Outcome::Fault(101, Site(1, 1)), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host.Install();
    host.console.clear();
    run = NewRun();
    run->replacement.named = c.named;
    run->replacement.logName = Str("T-MAIL.LOG");
    EndRun(*run, c.outcome);
    EXPECT_EQ(host.console, c.console);
  }
}

TEST_F(EndRunTest, AConsoleWriteCutShortEndsTheRunAsInterrupted) {
  WriteStr(Console, Str("abc"));
  WriteEol(Console);
  EXPECT_TRUE(ConsoleOutcome(Site(1, 1)).Ok());
  // The next write blocks until a request to stop cuts it short.
  host.consoleWritesBeforeInterrupt = 0;
  WriteStr(Console, Str("def"));
  WriteEol(Console);
  EXPECT_EQ(Console.status, kIoInterrupted);
  WriteStr(Console, Str("ghi"));  // nothing more is tried
  WriteEol(Console);
  EXPECT_EQ(host.console, "abc\ndef\n");
  const Outcome said = ConsoleOutcome(Site(1, 1));
  EXPECT_EQ(said.kind(), Outcome::Kind::kInterrupted);
  EXPECT_TRUE(InterruptPending());
  run->replacement.named = true;
  run->replacement.logName = Str("T-MAIL.LOG");
  EXPECT_EQ(EndRun(*run, said), 255);
  // The report is written after all.
  EXPECT_EQ(host.console, "abc\ndef\nInterrupted: the log \"T-MAIL.LOG\" is as it was.\n");
}

}  // namespace
}  // namespace kestravo
