#include "runtime/command_line.h"

#include "runtime/host.h"

namespace kestravo {

namespace {

bool Separates(unsigned char c) { return c <= 32; }

}  // namespace

CountedString RawTail() { return Str(TheHost().CommandTail()); }

bool RawTailTooLong() { return TheHost().CommandTailTooLong(); }

namespace {

// Finds the parameter that starts at or after position i of the tail: its
// first position and the position after it. False when none is left.
bool NextParam(const CountedString& tail, int& i, int& start) {
  while (i <= tail.len && Separates(tail.At(i))) ++i;
  if (i > tail.len) return false;
  start = i;
  while (i <= tail.len && !Separates(tail.At(i))) ++i;
  return true;
}

}  // namespace

uint16_t ArgCount() {
  const CountedString tail = RawTail();
  uint16_t count = 0;
  int i = 1, start = 0;
  while (NextParam(tail, i, start)) ++count;
  return count;
}

CountedString ArgText(uint16_t n) {
  if (n == 0) return Str(TheHost().ProgramPath());
  const CountedString tail = RawTail();
  uint16_t count = 0;
  int i = 1, start = 0;
  while (NextParam(tail, i, start)) {
    if (++count == n) return StrCopy(tail, start, i - start);
  }
  return CountedString{};
}

}  // namespace kestravo
