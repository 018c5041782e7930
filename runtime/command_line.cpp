#include "runtime/command_line.h"

#include "runtime/host.h"

namespace kestravo {

namespace {

bool Separates(unsigned char c) { return c <= 32; }

}  // namespace

CountedString RawTail() { return Str(TheHost().CommandTail()); }

bool RawTailTooLong() { return TheHost().CommandTailTooLong(); }

uint16_t ArgCount() {
  const CountedString tail = RawTail();
  uint16_t count = 0;
  int i = 1;
  while (i <= tail.len) {
    while (i <= tail.len && Separates(tail.At(i))) ++i;
    if (i > tail.len) break;
    ++count;
    while (i <= tail.len && !Separates(tail.At(i))) ++i;
  }
  return count;
}

CountedString ArgText(uint16_t n) {
  if (n == 0) return Str(TheHost().ProgramPath());
  const CountedString tail = RawTail();
  uint16_t count = 0;
  int i = 1;
  while (i <= tail.len) {
    while (i <= tail.len && Separates(tail.At(i))) ++i;
    if (i > tail.len) break;
    const int start = i;
    while (i <= tail.len && !Separates(tail.At(i))) ++i;
    if (++count == n) return StrCopy(tail, start, i - start);
  }
  return CountedString{};
}

}  // namespace kestravo
