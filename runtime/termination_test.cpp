/*
 * Runs each way a program can end against an in-memory host and compares exit code, standard
 * output and console text. ExitCodeOf runs a callable and yields the code the program would have
 * ended with, or -1 when the callable simply returned, so one test can go through several endings.
 * Hooks are plain function pointers and cannot capture, so they report through g_hook and read the
 * host through g_host. A test installs its host first, then sets hooks and notes interrupts, then
 * triggers the ending.
 */
#include "runtime/termination.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "runtime/console.h"
#include "runtime/io_status.h"
#include "runtime/memory_host.h"

namespace kestravo {
namespace {

// What the cleanup hook saw when it ran.
struct HookLog {
  int calls = 0;
  // True if standard output held anything when the hook ran. It shows the order of clean-up and
  // report only if the test put nothing there beforehand.
  bool reportAlreadyWritten = false;
  std::string consoleAtCall;
};
HookLog g_hook;
// The host the recording hook inspects: the fixture's own, unless a test points it at a host made
// for one case.
MemoryHost* g_host = nullptr;

void RecordingHook() {
  ++g_hook.calls;
  g_hook.reportAlreadyWritten = !g_host->standardOutput.empty();
  g_hook.consoleAtCall = g_host->console;
}

class TerminationTest : public ::testing::Test {
 protected:
  // Does not install the host: each test does that itself, because some run every case on a host
  // of their own.
  void SetUp() override {
    g_hook = HookLog{};
    g_host = &host;
  }
  void TearDown() override { g_host = nullptr; }
  MemoryHost host;
};

// The number is padded to three decimal digits and each half of the site to four hex digits: 17
// prints as 017, and Site(0xABCD, 0x00EF) as ABCD:00EF.
TEST_F(TerminationTest, RuntimeFaultReportsOnStandardOutputAndExitsWithItsNumber) {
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
    // One host serves all the cases and the comparisons are on whole strings, so text from the
    // previous case has to go first.
    host.console.clear();
    host.standardOutput.clear();
    WriteStr(Console, Str("pending"));  // still in the console's buffer
    EXPECT_EQ(ExitCodeOf([&] { RuntimeFault(c.number, c.site); }), c.number);
    EXPECT_EQ(host.standardOutput, c.report);
    EXPECT_EQ(host.console, "pending");  // put out, and the report not there
  }
}

TEST_F(TerminationTest, IoCheckTurnsAPendingStatusIntoTheReport) {
  host.Install();
  EXPECT_EQ(ExitCodeOf([] { IoCheck(Site(0x0001, 0x0010)); }), -1);
  EXPECT_EQ(host.standardOutput, "");
  IoStatus = 2;
  EXPECT_EQ(ExitCodeOf([] { IoCheck(Site(0x0001, 0x0010)); }), 2);
  EXPECT_EQ(host.standardOutput, "Runtime error 002 at 0001:0010.\n");
  // The check takes the status with it: the code that ended the run is no longer pending
  // afterwards.
  EXPECT_EQ(IoStatus, 0);
}

TEST_F(TerminationTest, TerminateEndsQuietlyWithTheCode) {
  host.Install();
  WriteStr(Console, Str("bye"));
  EXPECT_EQ(ExitCodeOf([] { Terminate(0); }), 0);
  // A second ending finds the console buffer already empty, which is why "bye" is expected once
  // and not twice.
  EXPECT_EQ(ExitCodeOf([] { Terminate(1); }), 1);
  EXPECT_EQ(host.standardOutput, "");
  EXPECT_EQ(host.console, "bye");
}

TEST_F(TerminationTest, CleanupHookRunsOnceBeforeTheReport) {
  host.Install();
  SetCleanupHook(RecordingHook);
  EXPECT_EQ(ExitCodeOf([] { RuntimeFault(5, Site(1, 1)); }), 5);
  EXPECT_EQ(g_hook.calls, 1);
  EXPECT_FALSE(g_hook.reportAlreadyWritten);
  // The first fault disarmed the hook and nothing arms it again, so the count stays at 1.
  EXPECT_EQ(ExitCodeOf([] { RuntimeFault(6, Site(1, 2)); }), 6);
  EXPECT_EQ(g_hook.calls, 1);
}

void FailingHook() {
  ++g_hook.calls;
  RuntimeFault(3, Site(2, 2));
}

TEST_F(TerminationTest, FaultInsideTheCleanupHookDoesNotRecurse) {
  host.Install();
  SetCleanupHook(FailingHook);
  // The outer fault 101 runs the hook before writing its report. The hook's own fault 3 finds the
  // hook disarmed, reports and ends the run, so 101 is never printed.
  EXPECT_EQ(ExitCodeOf([] { RuntimeFault(101, Site(1, 1)); }), 3);
  EXPECT_EQ(g_hook.calls, 1);
  EXPECT_EQ(host.standardOutput, "Runtime error 003 at 0002:0002.\n");
}

// A host request outranks a user break whichever is noted first: with both pending, no "^C" is
// written.
TEST_F(TerminationTest, InterruptsEndWith255AfterTheCleanup) {
  struct Case {
    const char* what;
    bool terminal;
    InterruptKind first, second;
    const char* consoleAfter;
  } cases[] = {
      {"user break", false, InterruptKind::kUserBreak, InterruptKind::kNone, "^C\n"},
      {"user break on a terminal", true, InterruptKind::kUserBreak, InterruptKind::kNone, "^C\r\n"},
      {"host request", false, InterruptKind::kHostRequest, InterruptKind::kNone, ""},
      {"host request after a break", false, InterruptKind::kUserBreak, InterruptKind::kHostRequest,
       ""},
      {"break after a host request", false, InterruptKind::kHostRequest, InterruptKind::kUserBreak,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryHost h;
    h.terminal = c.terminal;
    h.Install();
    g_host = &h;
    g_hook = HookLog{};
    // Needed in every case, since the ending of the case before disarmed the hook.
    SetCleanupHook(RecordingHook);
    EXPECT_EQ(ExitCodeOf(PollInterrupt), -1);  // nothing pending yet
    NoteInterrupt(c.first);
    if (c.second != InterruptKind::kNone) NoteInterrupt(c.second);
    EXPECT_TRUE(InterruptPending());
    EXPECT_EQ(ExitCodeOf(PollInterrupt), 255);
    EXPECT_EQ(h.console, c.consoleAfter);
    EXPECT_EQ(h.standardOutput, "");
    EXPECT_EQ(g_hook.calls, 1);
    EXPECT_EQ(g_hook.consoleAtCall, "");  // the clean-up comes before "^C"
    // Acting on the interrupt also uses it up.
    EXPECT_FALSE(InterruptPending());
  }
}

TEST_F(TerminationTest, AFaultWhileAnInterruptIsPendingEndsAsTheInterrupt) {
  // A write the signal cut short fails; the run still ends as interrupted,
  // with the clean-up, exit code 255 and no report.
  host.Install();
  SetCleanupHook(RecordingHook);
  NoteInterrupt(InterruptKind::kHostRequest);
  EXPECT_EQ(ExitCodeOf([] { RuntimeFault(162, Site(1, 1)); }), 255);
  EXPECT_EQ(host.standardOutput, "");
  EXPECT_EQ(g_hook.calls, 1);
  EXPECT_FALSE(InterruptPending());
}

// Once the new log has the log's name an interrupt waits: a poll passes,
// a fault is reported as itself, and settling forgets the interrupt.
TEST_F(TerminationTest, ADeferredInterruptWaitsAndIsForgotten) {
  host.Install();
  SetCleanupHook(RecordingHook);
  DeferInterrupts();
  NoteInterrupt(InterruptKind::kHostRequest);
  // Noted but deferred, the interrupt is hidden from this query as well as from polls.
  EXPECT_FALSE(InterruptPending());
  EXPECT_EQ(ExitCodeOf(PollInterrupt), -1);
  EXPECT_EQ(g_hook.calls, 0);
  // The same fault ends with 255 when the pending interrupt is not deferred. The poll above left
  // the hook armed, so it runs here for the first time.
  EXPECT_EQ(ExitCodeOf([] { RuntimeFault(162, Site(1, 1)); }), 162);
  EXPECT_EQ(host.standardOutput, "Runtime error 162 at 0001:0001.\n");
  EXPECT_EQ(g_hook.calls, 1);
  SettleInterrupts();
  EXPECT_FALSE(InterruptPending());
  EXPECT_EQ(ExitCodeOf(PollInterrupt), -1);
}

// After the report, or the interrupt's end, the console gets one line in
// plain words: what happened and, from the outcome hook, where the log is.
void SayWhere() { WriteStr(Console, Str("the log is as it was.")); }

TEST_F(TerminationTest, APlainWordsLineFollowsTheReportWhenTheProgramHasALog) {
  struct Case {
    const char* what;
    bool hook;
    std::function<void()> end;
    const char* console;
  } cases[] = {
      {"disk full", true, [] { RuntimeFault(101, Site(1, 1)); },
       "Disk full or write error: the log is as it was.\n"},
      {"an error without words of its own", true, [] { RuntimeFault(99, Site(1, 1)); },
       "Run-time error: the log is as it was.\n"},
      {"interrupt", true,
       [] {
         // A host request writes no "^C", so the line in plain words is all the console gets.
         NoteInterrupt(InterruptKind::kHostRequest);
         PollInterrupt();
       },
       "Interrupted: the log is as it was.\n"},
      {"no log yet", false, [] { RuntimeFault(101, Site(1, 1)); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryHost h;
    h.Install();
    // The last case sets no hook and expects an empty console, so the hook of the case before must
    // not carry over.
    if (c.hook) SetOutcomeHook(SayWhere);
    ExitCodeOf(c.end);
    EXPECT_EQ(h.console, c.console);
  }
}

TEST_F(TerminationTest, ConsoleOutputLeavesABreakForTheProgramToActOn) {
  host.Install();
  NoteInterrupt(InterruptKind::kUserBreak);
  WriteStr(Console, Str("abc"));
  // The line end puts the console's buffer out at once, yet the run goes on and the break stays
  // pending until the poll below.
  EXPECT_EQ(ExitCodeOf([] { WriteEol(Console); }), -1);
  EXPECT_EQ(host.console, "abc\n");
  EXPECT_TRUE(InterruptPending());
  EXPECT_EQ(ExitCodeOf(PollInterrupt), 255);
  EXPECT_EQ(host.console, "abc\n^C\n");
}

TEST_F(TerminationTest, RangeAndOverflowChecks) {
  host.Install();
  const FaultSite s = Site(9, 9);
  // Both bounds belong to the range: 1 and 50 pass, 0 and 51 fail with 201.
  EXPECT_EQ(ExitCodeOf([&] { RangeCheck(50, 1, 50, s); }), -1);
  EXPECT_EQ(ExitCodeOf([&] { RangeCheck(1, 1, 50, s); }), -1);
  EXPECT_EQ(ExitCodeOf([&] { RangeCheck(51, 1, 50, s); }), 201);
  EXPECT_EQ(ExitCodeOf([&] { RangeCheck(0, 1, 50, s); }), 201);
  EXPECT_EQ(ExitCodeOf([&] { RangeCheck(-1, 0, 255, s); }), 201);

  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  EXPECT_EQ(CheckedAdd(kMax - 1, 1, s), kMax);
  EXPECT_EQ(CheckedSub(kMin + 1, 1, s), kMin);
  // Called directly, so this -1 is the difference 8 - 9, not ExitCodeOf's sign that the call
  // returned.
  EXPECT_EQ(CheckedSub(8, 9, s), -1);
  EXPECT_EQ(ExitCodeOf([&] { CheckedAdd(kMax, 1, s); }), 215);
  EXPECT_EQ(ExitCodeOf([&] { CheckedSub(kMin, 1, s); }), 215);
  // 0 - kMin is 2147483648, one more than kMax. Subtracting by adding the negated operand would
  // not do, as -kMin itself does not fit in 32 bits.
  EXPECT_EQ(ExitCodeOf([&] { CheckedSub(0, kMin, s); }), 215);
}

}  // namespace
}  // namespace kestravo
