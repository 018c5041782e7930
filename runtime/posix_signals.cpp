// The signals the run acts on, and those it ignores.

#include <signal.h>

#include "runtime/interrupts.h"
#include "runtime/posix_internal.h"

namespace kestravo {

namespace {

// Signals whose default action ends the process. Those a fault can raise
// are acted on only when another process sends them: after a real fault
// the program cannot go on to put the log back, so that ends as it would
// have without the handler.
constexpr int kEndingSignals[] = {
    SIGHUP,    SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
    SIGIO,     SIGABRT, SIGILL,  SIGTRAP, SIGBUS,  SIGFPE,  SIGSEGV,   SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};

bool FaultCanRaise(int sig) {
  return sig == SIGILL || sig == SIGTRAP || sig == SIGBUS || sig == SIGFPE || sig == SIGSEGV ||
         sig == SIGSYS;
}

struct sigaction g_beforeUs[NSIG];

void OnUserBreak(int) { NoteInterrupt(InterruptKind::kUserBreak); }

void OnHostRequest(int sig, siginfo_t* info, void*) {
  const bool fromKernel = info != nullptr && info->si_code > 0;
  if (FaultCanRaise(sig) && fromKernel) {
    // Raised by the failing instruction itself: hand it back to whoever
    // had it before (the default action, or a sanitizer's report), and
    // the instruction faults again on return.
    ::sigaction(sig, &g_beforeUs[sig], nullptr);
    return;
  }
  // A SIGIO from the kernel tells of a descriptor's state (a lease's break
  // would, were its signal not moved elsewhere), never of a request to
  // stop: the run goes on.
  if (sig == SIGIO && fromKernel) return;
  NoteInterrupt(InterruptKind::kHostRequest);
}

// No SA_RESTART: a call blocked when the signal comes back with EINTR, so
// the program gets to act on it.
void HandleAsHostRequest(int sig) {
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_SIGINFO;
  sa.sa_sigaction = OnHostRequest;
  ::sigaction(sig, &sa, &g_beforeUs[sig]);
}

}  // namespace

void InstallSignals() {
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = OnUserBreak;
  ::sigaction(SIGINT, &sa, nullptr);
  for (int sig : kEndingSignals) HandleAsHostRequest(sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) HandleAsHostRequest(sig);
  // A full pipe or a file size limit must come back as a failed write.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  // The signal a lease's break is announced with (see TakeLease): ignored,
  // it neither ends the run nor cuts a call short.
  signal(SIGURG, SIG_IGN);
}

}  // namespace kestravo
