#include "runtime/parse_number.h"

namespace kestravo {

namespace {

int HexDigit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

IntParse Fail(int pos) { return IntParse{0, static_cast<uint16_t>(pos)}; }

}  // namespace

IntParse ParseInt(const CountedString& s) {
  const int n = s.len;
  const int pastEnd = n + 1;
  int i = 1;  // 1-based position of the next character
  while (i <= n && s.At(i) == ' ') ++i;
  if (i > n) return Fail(pastEnd);
  bool negative = false;
  if (s.At(i) == '+' || s.At(i) == '-') {
    negative = s.At(i) == '-';
    ++i;
    if (i > n) return Fail(pastEnd);
  }
  uint32_t pattern = 0;
  int64_t value = 0;
  if (s.At(i) == '$') {
    ++i;
    if (i > n) return Fail(pastEnd);
    const int first = i;
    while (i <= n && HexDigit(s.At(i)) >= 0) {
      if ((pattern >> 28) != 0) return Fail(i);
      pattern = (pattern << 4) | static_cast<uint32_t>(HexDigit(s.At(i)));
      ++i;
    }
    if (i == first) return Fail(i);
    value = static_cast<int32_t>(pattern);
    if (negative) value = -value;
    if (value > INT32_MAX) value = INT32_MIN;  // -(-2^31) wraps as in 32 bits
  } else {
    const int first = i;
    while (i <= n && s.At(i) >= '0' && s.At(i) <= '9') {
      if (value >= (int64_t{1} << 28)) return Fail(i);
      value = value * 10 + (s.At(i) - '0');
      ++i;
    }
    if (i == first) return Fail(i);
    if (negative) value = -value;
    if (value < INT32_MIN || value > INT32_MAX) return Fail(pastEnd);
  }
  if (i <= n) return Fail(i);
  return IntParse{static_cast<int32_t>(value), 0};
}

}  // namespace kestravo
