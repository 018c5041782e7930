/*
 * Ends the program, at a plain exit, a run-time error or a noted interrupt, and keeps the flags
 * that decide which. A fault and an interrupt both run the cleanup hook, then say what happened,
 * then leave through the host's Exit, so neither goes back to its caller. NoteInterrupt only
 * raises a number; PollInterrupt acts on it later, and RuntimeFault polls before it does anything
 * else.
 */
#include "runtime/termination.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "runtime/console.h"
#include "runtime/host.h"
#include "runtime/io_status.h"

namespace kestravo {

uint16_t IoStatus = 0;

namespace {

CleanupHook g_cleanup = nullptr;
OutcomeHook g_outcome = nullptr;
// An InterruptKind as a number, 0 for none: NoteInterrupt only raises it, and taking or forgetting
// the interrupt puts it back to 0.
std::atomic<int> g_interrupt{0};
std::atomic<bool> g_settled{false};
// While this is set an interrupt is still noted but stays hidden from polls; g_settled instead
// makes NoteInterrupt drop it.
std::atomic<bool> g_deferred{false};

void RunCleanup() {
  CleanupHook hook = g_cleanup;
  g_cleanup = nullptr;
  if (hook != nullptr) hook();
}

void SayOutcome(const char* what) {
  OutcomeHook hook = g_outcome;
  // Disarmed before the call: a run-time error inside the hook still prints its own report, but
  // does not call the hook again.
  g_outcome = nullptr;
  if (hook == nullptr) return;
  WriteStr(Console, Str(what));
  WriteStr(Console, Str(": "));
  hook();
  WriteEol(Console);
  FlushConsole();
  IoStatus = 0;  // the console never fails; nothing is left to report
}

struct ErrorWords {
  int number;
  const char* words;
};

constexpr ErrorWords kErrorWords[] = {
    {2, "File not found"},
    {3, "Path not found"},
    {4, "Too many open files"},
    {5, "Access denied"},
    {6, "Invalid file handle"},
    {17, "Not the same device"},
    {100, "Disk read error"},
    {101, "Disk full or write error"},
    {102, "File not assigned"},
    {103, "File not open"},
    {104, "File not open for input"},
    {105, "File not open for output"},
    {150, "Disk is write-protected"},
    {151, "Unknown unit"},
    {152, "Drive not ready"},
    {153, "Unknown command"},
    {154, "CRC error in data"},
    {155, "Bad drive request structure length"},
    {156, "Disk seek error"},
    {157, "Unknown media type"},
    {158, "Sector not found"},
    {159, "Printer out of paper"},
    {160, "Device write fault"},
    {161, "Device read fault"},
    {162, "Hardware failure"},
    {200, "Division by zero"},
    {201, "Range check error"},
    {215, "Arithmetic overflow"},
};

}  // namespace

const char* RuntimeErrorInWords(int number) {
  for (const ErrorWords& row : kErrorWords) {
    if (row.number == number) return row.words;
  }
  return "Run-time error";
}

void IoFault(FaultSite site) { RuntimeFault(TakeIoStatus(), site); }

void Terminate(int exitCode) {
  EndConsole(exitCode);
  // The host gets the low eight bits only: 255 stays 255, while 256 would end as 0.
  TheHost().Exit(exitCode & 0xFF);
  std::abort();  // a host's Exit never returns
}

void RuntimeFault(int number, FaultSite site) {
  // A call the interrupt cut short fails only because of it: the program
  // ends as interrupted, not with the call's failure.
  PollInterrupt();
  RunCleanup();
  // A run-time error is a failure whatever its number: held text is shown.
  ReleaseConsole();
  // The longest report takes 32 characters and the NUL, since the number is masked to three digits
  // and the site to eight hex digits. So n is the length really written. Site 0x00120034 prints as
  // 0012:0034.
  char report[48];
  int n = std::snprintf(report, sizeof report, "Runtime error %03d at %04X:%04X.\n", number & 0xFF,
                        (site >> 16) & 0xFFFF, site & 0xFFFF);
  TheHost().StdoutWrite(report, static_cast<size_t>(n));
  SayOutcome(RuntimeErrorInWords(number & 0xFF));
  TheHost().Exit(number & 0xFF);
  std::abort();
}

// Both bounds belong to the range: 1 to 5 accepts 1 and 5, and 6 ends the program with 201.
void RangeCheck(int64_t value, int64_t low, int64_t high, FaultSite site) {
  if (value < low || value > high) RuntimeFault(201, site);
}

int32_t CheckedAdd(int32_t a, int32_t b, FaultSite site) {
  int32_t r;
  // The builtin detects the overflow without undefined behaviour: 2147483647 + 1 ends the program
  // with 215, so r is returned only when it holds the true sum.
  if (__builtin_add_overflow(a, b, &r)) RuntimeFault(215, site);
  return r;
}

int32_t CheckedSub(int32_t a, int32_t b, FaultSite site) {
  int32_t r;
  if (__builtin_sub_overflow(a, b, &r)) RuntimeFault(215, site);
  return r;
}

void SetCleanupHook(CleanupHook hook) { g_cleanup = hook; }
void SetOutcomeHook(OutcomeHook hook) { g_outcome = hook; }

void NoteInterrupt(InterruptKind kind) {
  // A host request outranks a user break noted earlier.
  if (g_settled.load(std::memory_order_relaxed)) return;
  int k = static_cast<int>(kind);
  int seen = g_interrupt.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the test is made again against the newer value. A user
  // break (1) after a host request (2) leaves the 2 in place.
  while (k > seen && !g_interrupt.compare_exchange_weak(seen, k)) {
  }
}

bool InterruptPending() {
  return g_interrupt.load(std::memory_order_relaxed) != 0 &&
         !g_deferred.load(std::memory_order_relaxed);
}

void ClearInterrupt() {
  g_settled.store(false, std::memory_order_relaxed);
  g_deferred.store(false, std::memory_order_relaxed);
  g_interrupt.store(0, std::memory_order_relaxed);
}

void DeferInterrupts() { g_deferred.store(true, std::memory_order_relaxed); }

void SettleInterrupts() {
  // Set before the number is cleared: in the other order, an interrupt arriving between the two
  // stores would stay pending and end the run at the next poll.
  g_settled.store(true, std::memory_order_relaxed);
  g_deferred.store(false, std::memory_order_relaxed);
  g_interrupt.store(0, std::memory_order_relaxed);
}

void PollInterrupt() {
  // Called for every line copied: a plain load keeps the common case free
  // of a locked instruction.
  if (g_interrupt.load(std::memory_order_relaxed) == 0) return;
  if (g_deferred.load(std::memory_order_relaxed)) return;
  // Taken and cleared in one step, so a poll made during the cleanup below does not act on the
  // same interrupt again.
  int kind = g_interrupt.exchange(0, std::memory_order_relaxed);
  if (kind == 0) return;
  RunCleanup();
  if (kind == static_cast<int>(InterruptKind::kUserBreak)) ConsoleWriteBreakMark();
  SayOutcome("Interrupted");
  Terminate(255);
}

}  // namespace kestravo
