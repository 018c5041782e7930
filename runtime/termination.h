// Ending the program: normal exit, the run-time error report, the checks
// that stop the program, and the user interrupt.
#pragma once

#include <cstdint>

namespace kestravo {

// Where a run-time error happened: printed as SSSS:OOOO. The high half names
// the module, the low half the call site within it.
using FaultSite = uint32_t;
constexpr FaultSite Site(uint16_t module, uint16_t spot) {
  return (static_cast<uint32_t>(module) << 16) | spot;
}

[[noreturn]] void Terminate(int exitCode);
// "Runtime error NNN at SSSS:OOOO." on standard output, exit code `number`;
// with an interrupt pending, the program ends as PollInterrupt does instead.
[[noreturn]] void RuntimeFault(int number, FaultSite site);
void RangeCheck(int64_t value, int64_t low, int64_t high, FaultSite site);
int32_t CheckedAdd(int32_t a, int32_t b, FaultSite site);  // 215 on overflow
int32_t CheckedSub(int32_t a, int32_t b, FaultSite site);  // 215 on overflow

// A routine run once before a run-time error report or an interrupt ends the
// program: the main program puts the log back with it. It is disarmed before
// it runs, so a failure inside it cannot recurse.
using CleanupHook = void (*)();
void SetCleanupHook(CleanupHook hook);

// After a run-time error report or an interrupt the console gets one line
// in plain words: what happened, then what this routine writes to Console,
// where the log is. The main program sets it once it has a log; before
// that no line is written.
using OutcomeHook = void (*)();
void SetOutcomeHook(OutcomeHook hook);
// What a run-time error number stands for, in plain words.
const char* RuntimeErrorInWords(int number);

// Interrupts. The host's signal handlers only note them (async-signal-safe);
// the program acts on them at PollInterrupt, at the steps of the log's
// replacement and in every step of its copying loops.
enum class InterruptKind : int { kNone = 0, kUserBreak = 1, kHostRequest = 2 };
void NoteInterrupt(InterruptKind kind);
// Ends the program (cleanup, "^C" for a user break, exit code 255) when an
// interrupt is pending; returns otherwise.
void PollInterrupt();
bool InterruptPending();
// Forgets a pending interrupt and takes new ones again (the program's start).
void ClearInterrupt();
// From the moment the new log has the log's name an interrupt can no longer
// change the outcome: it waits, unseen by polls and by calls it cuts short
// (they are tried again), until SettleInterrupts forgets it.
void DeferInterrupts();
// Once the log is replaced an interrupt can no longer change the outcome:
// from here on none is noted, so neither a poll nor a write that a signal
// cuts short ends the run.
void SettleInterrupts();

}  // namespace kestravo
