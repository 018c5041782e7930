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
std::atomic<int> g_interrupt{0};

void RunCleanup() {
  CleanupHook hook = g_cleanup;
  g_cleanup = nullptr;
  if (hook != nullptr) hook();
}

}  // namespace

void IoFault(FaultSite site) { RuntimeFault(TakeIoStatus(), site); }

void Terminate(int exitCode) {
  FlushConsole();
  TheHost().Exit(exitCode & 0xFF);
  std::abort();  // a host's Exit never returns
}

void RuntimeFault(int number, FaultSite site) {
  // A call the interrupt cut short fails only because of it: the program
  // ends as interrupted, not with the call's failure.
  PollInterrupt();
  RunCleanup();
  FlushConsole();
  char report[48];
  int n = std::snprintf(report, sizeof report, "Runtime error %03d at %04X:%04X.\n",
                        number & 0xFF, (site >> 16) & 0xFFFF, site & 0xFFFF);
  TheHost().StdoutWrite(report, static_cast<size_t>(n));
  TheHost().Exit(number & 0xFF);
  std::abort();
}

void RangeCheck(int64_t value, int64_t low, int64_t high, FaultSite site) {
  if (value < low || value > high) RuntimeFault(201, site);
}

int32_t CheckedAdd(int32_t a, int32_t b, FaultSite site) {
  int32_t r;
  if (__builtin_add_overflow(a, b, &r)) RuntimeFault(215, site);
  return r;
}

int32_t CheckedSub(int32_t a, int32_t b, FaultSite site) {
  int32_t r;
  if (__builtin_sub_overflow(a, b, &r)) RuntimeFault(215, site);
  return r;
}

void SetCleanupHook(CleanupHook hook) { g_cleanup = hook; }

void NoteInterrupt(InterruptKind kind) {
  // A host request outranks a user break noted earlier.
  int k = static_cast<int>(kind);
  int seen = g_interrupt.load(std::memory_order_relaxed);
  while (k > seen && !g_interrupt.compare_exchange_weak(seen, k)) {
  }
}

bool InterruptPending() {
  return g_interrupt.load(std::memory_order_relaxed) != 0;
}

void ClearInterrupt() { g_interrupt.store(0, std::memory_order_relaxed); }

void PollInterrupt() {
  // Called for every line copied: a plain load keeps the common case free
  // of a locked instruction.
  if (g_interrupt.load(std::memory_order_relaxed) == 0) return;
  int kind = g_interrupt.exchange(0, std::memory_order_relaxed);
  if (kind == 0) return;
  RunCleanup();
  if (kind == static_cast<int>(InterruptKind::kUserBreak)) ConsoleWriteBreakMark();
  Terminate(255);
}

}  // namespace kestravo
