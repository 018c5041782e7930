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

RealParse RealFail(int pos) { return RealParse{Real6{0.0}, static_cast<uint16_t>(pos)}; }

// 10^k for k = 0..38, each the nearest double, so one multiplication or
// division scales a value; 10^38 is the largest power inside the real range.
constexpr double kPowersOfTen[] = {
    1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11, 1e12,
    1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22, 1e23, 1e24, 1e25,
    1e26, 1e27, 1e28, 1e29, 1e30, 1e31, 1e32, 1e33, 1e34, 1e35, 1e36, 1e37, 1e38,
};

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// value := value * 10 + digit; false when the result leaves the real range.
bool AccumulateDigit(double& value, unsigned char digit) {
  value = value * 10.0 + (digit - '0');
  return Real6Fits(value);
}

// Scales by 10^power (0..38) up or down; false on overflow.
bool Scale(double& value, int power, bool up) {
  if (up) {
    value *= kPowersOfTen[power];
  } else {
    value /= kPowersOfTen[power];
  }
  return Real6Fits(value);
}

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

RealParse ParseReal(const CountedString& s) {
  const int n = s.len;
  const int pastEnd = n + 1;
  int i = 1;
  while (i <= n && s.At(i) == ' ') ++i;
  if (i > n) return RealFail(pastEnd);
  bool negative = false;
  if (s.At(i) == '+' || s.At(i) == '-') {
    negative = s.At(i) == '-';
    ++i;
  }
  double value = 0.0;
  bool anyDigit = false;
  while (i <= n && IsDigit(s.At(i))) {
    if (!AccumulateDigit(value, s.At(i))) return RealFail(i + 1);
    anyDigit = true;
    ++i;
  }
  int fractionDigits = 0;
  if (!anyDigit && (i > n || s.At(i) != '.')) return RealFail(i > n ? pastEnd : i);
  if (i <= n && s.At(i) == '.') {
    ++i;
    while (i <= n && IsDigit(s.At(i))) {
      if (!AccumulateDigit(value, s.At(i))) return RealFail(i + 1);
      ++fractionDigits;
      ++i;
    }
  }
  int exponent = 0;
  if (i <= n && (s.At(i) == 'E' || s.At(i) == 'e')) {
    ++i;
    // The exponent follows the integer syntax, hexadecimal included, but
    // stops at the first character that cannot continue it.
    CountedString rest = StrCopy(s, i, n);
    int digitsEnd = 1;  // 1-based in `rest`: first character after the exponent
    if (rest.len > 0 && (rest.At(1) == '+' || rest.At(1) == '-')) ++digitsEnd;
    if (digitsEnd <= rest.len && rest.At(digitsEnd) == '$') {
      ++digitsEnd;
      while (digitsEnd <= rest.len && HexDigit(rest.At(digitsEnd)) >= 0) ++digitsEnd;
    } else {
      while (digitsEnd <= rest.len && IsDigit(rest.At(digitsEnd))) ++digitsEnd;
    }
    CountedString number = StrCopy(rest, 1, digitsEnd - 1);
    IntParse e = ParseInt(number);
    if (e.errorPos != 0) {
      // Positions within the exponent map back onto the whole text; a
      // value out of 32-bit range thus lands just past the number, like the
      // exponent's other range errors.
      return RealFail(i - 1 + e.errorPos);
    }
    i += number.len;
    if (e.value < -63 || e.value > 63) return RealFail(i);
    exponent = e.value;
  }
  const int scale = exponent - fractionDigits;
  if (scale < -74 || scale > 38) return RealFail(i);
  bool fits = true;
  if (scale > 0) {
    fits = Scale(value, scale, true);
  } else if (scale < -36) {
    fits = Scale(value, 36, false) && Scale(value, -scale - 36, false);
  } else if (scale < 0) {
    fits = Scale(value, -scale, false);
  }
  if (!fits) return RealFail(i);
  if (negative && value != 0.0) value = -value;
  if (i <= n) return RealFail(i);
  return RealParse{Real6{value}, 0};
}

}  // namespace kestravo
