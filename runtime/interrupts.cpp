/*
 * Holds the highest interrupt kind noted until it is taken, with one flag that hides it and
 * another that turns new ones away.
 */
#include "runtime/interrupts.h"

#include <atomic>

namespace kestravo {

namespace {

std::atomic<int> g_interrupt{0};
std::atomic<bool> g_settled{false};
std::atomic<bool> g_deferred{false};

}  // namespace

void NoteInterrupt(InterruptKind kind) {
  if (g_settled.load(std::memory_order_relaxed)) return;
  int k = static_cast<int>(kind);
  int seen = g_interrupt.load(std::memory_order_relaxed);
  // A failed exchange reloads `seen`, so a lower kind never replaces a higher one: with 2 stored,
  // noting 1 changes nothing.
  while (k > seen && !g_interrupt.compare_exchange_weak(seen, k)) {
  }
}

bool InterruptPending() {
  // A plain load keeps the common case free of a locked instruction.
  return g_interrupt.load(std::memory_order_relaxed) != 0 &&
         !g_deferred.load(std::memory_order_relaxed);
}

InterruptKind TakeInterrupt() {
  if (g_deferred.load(std::memory_order_relaxed)) return InterruptKind::kNone;
  return static_cast<InterruptKind>(g_interrupt.exchange(0, std::memory_order_relaxed));
}

void ClearInterrupt() {
  g_settled.store(false, std::memory_order_relaxed);
  g_deferred.store(false, std::memory_order_relaxed);
  g_interrupt.store(0, std::memory_order_relaxed);
}

// NoteInterrupt still records while deferred; ClearInterrupt and SettleInterrupts end the
// deferral, and both discard what was recorded.
void DeferInterrupts() { g_deferred.store(true, std::memory_order_relaxed); }

// Later notes are ignored until ClearInterrupt.
void SettleInterrupts() {
  g_settled.store(true, std::memory_order_relaxed);
  g_deferred.store(false, std::memory_order_relaxed);
  g_interrupt.store(0, std::memory_order_relaxed);
}

}  // namespace kestravo
