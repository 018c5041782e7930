// Interrupts: a user break (Ctrl-C) or a request of the system to stop
// (SIGTERM, a console closing). The host's signal handlers only note them
// (async-signal-safe); the program looks at them at the steps of the log's
// replacement and at every read of its copying loops, and ends the run
// there as interrupted.
#pragma once

namespace kestravo {

enum class InterruptKind : int { kNone = 0, kUserBreak = 1, kHostRequest = 2 };

// From a signal handler: a host request outranks a user break noted earlier.
void NoteInterrupt(InterruptKind kind);
// Whether an interrupt is noted and not deferred. One load: it is asked for
// every read of the log.
bool InterruptPending();
// The interrupt pending, forgotten; kNone when none is, or it is deferred.
InterruptKind TakeInterrupt();
// Forgets a pending interrupt and takes new ones again (the program's start).
void ClearInterrupt();
// From the moment the new log has the log's name an interrupt can no longer
// change the outcome: it waits, unseen by InterruptPending and by calls it
// cuts short (they are tried again), until SettleInterrupts forgets it.
void DeferInterrupts();
// Once the log is replaced an interrupt can no longer change the outcome:
// from here on none is noted, so neither a look nor a write that a signal
// cuts short ends the run.
void SettleInterrupts();

}  // namespace kestravo
