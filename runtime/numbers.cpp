/*
 * Arithmetic that goes on after a fault. The checked operations hand their error number to Note,
 * which keeps the first one in the caller's `fault`, so that must be 0 at the start of a sum. Real
 * results pass through Checked, which flushes tiny values to 0 but returns an overflowing one
 * unchanged.
 */
#include "runtime/numbers.h"

#include <cmath>

namespace kestravo {

bool Real6Fits(double& v) {
  double m = std::fabs(v);
  if (!(m <= kReal6Max)) return false;  // also catches NaN
  if (m < kReal6Min) v = 0.0;
  return true;
}

namespace {
void Note(int& fault, int number) {
  if (fault == 0) fault = number;
}
Real6 Checked(double v, int& fault) {
  if (!Real6Fits(v)) Note(fault, 205);
  return Real6{v};
}
}  // namespace

CountedString IntToText(int64_t value) {
  CountedString r;
  unsigned char digits[20];
  int n = 0;
  // Work on the magnitude as unsigned so the most negative value has one.
  uint64_t m = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  // Runs once even for 0, giving "0". Digits come out lowest first, so they are copied back in
  // reverse.
  do {
    digits[n++] = static_cast<unsigned char>('0' + m % 10);
    m /= 10;
  } while (m != 0);
  if (value < 0) r.text[r.len++] = '-';
  while (n > 0) r.text[r.len++] = digits[--n];
  return r;
}

int64_t LongMul(int64_t a, int64_t b, int& fault) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) Note(fault, 215);
  return r;
}

int32_t LongMul32(int32_t a, int32_t b, int& fault) {
  int32_t r;
  if (__builtin_mul_overflow(a, b, &r)) Note(fault, 215);
  return r;
}

Real6 RealFromInt(int64_t value) { return Real6{static_cast<double>(value)}; }

Real6 RealDiv(Real6 a, Real6 b, int& fault) {
  if (b.value == 0.0) {
    Note(fault, 200);
    return Real6{0.0};
  }
  // Without this, 0 divided by a negative number would give -0.0.
  if (a.value == 0.0) return Real6{0.0};
  return Checked(a.value / b.value, fault);
}

Real6 RealSub(Real6 a, Real6 b, int& fault) { return Checked(a.value - b.value, fault); }
Real6 RealAdd(Real6 a, Real6 b, int& fault) { return Checked(a.value + b.value, fault); }
Real6 RealMul(Real6 a, Real6 b, int& fault) { return Checked(a.value * b.value, fault); }

int32_t RoundReal(Real6 r, int& fault) {
  double m = std::fabs(r.value);
  double whole = std::floor(m);
  // Compares the fraction because adding 0.5 first could round up a value just below a half.
  if (m - whole >= 0.5) whole += 1.0;
  double v = r.value < 0 ? -whole : whole;
  if (v > 2147483647.0 || v < -2147483648.0) {
    Note(fault, 207);
    return 0;
  }
  return static_cast<int32_t>(v);
}

}  // namespace kestravo
