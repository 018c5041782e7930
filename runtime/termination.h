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
int32_t CheckedAdd(int32_t a, int32_t b, FaultSite site);   // 215 on overflow
int32_t CheckedSub(int32_t a, int32_t b, FaultSite site);   // 215 on overflow

// A routine run once before a run-time error report or an interrupt ends the
// program: the main program puts the log back with it. It is disarmed before
// it runs, so a failure inside it cannot recurse.
using CleanupHook = void (*)();
void SetCleanupHook(CleanupHook hook);

// Interrupts. The host's signal handlers only note them (async-signal-safe);
// the program acts on them at PollInterrupt, after console output and in
// every step of its copying loops.
enum class InterruptKind : int { kNone = 0, kUserBreak = 1, kHostRequest = 2 };
void NoteInterrupt(InterruptKind kind);
// Ends the program (cleanup, "^C" for a user break, exit code 255) when an
// interrupt is pending; returns otherwise.
void PollInterrupt();
bool InterruptPending();
// Forgets a pending interrupt (the console clears the flag when it starts).
void ClearInterrupt();

}  // namespace kestravo
