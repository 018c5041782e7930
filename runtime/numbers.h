// Number work: decimal text, checked multiplication and the real type.
#pragma once

#include <cstdint>

#include "runtime/counted_string.h"

namespace kestravo {

// The real type. The program held reals in a 6-byte format with a 40-bit
// significand; a double is at least as exact, so it stands in for it. The
// magnitude limits of the 6-byte format are kept: a result above kReal6Max
// is an overflow (run-time error 205), one below kReal6Min becomes 0.
//
// The checked operations note the number of the run-time error their
// result would be in `fault`, unless one is noted already, and go on with
// some result: a caller asks once, at the end of its sum.
struct Real6 {
  double value = 0.0;
};
constexpr double kReal6Max = 1.7014118346015974e38;  // (2 - 2^-39) * 2^126
constexpr double kReal6Min = 2.938735877055719e-39;  // 2^-128

// Applies the format's limits: false on overflow, true otherwise (tiny → 0).
bool Real6Fits(double& v);

CountedString IntToText(int64_t value);
int64_t LongMul(int64_t a, int64_t b, int& fault);    // 215 outside 64 bits
int32_t LongMul32(int32_t a, int32_t b, int& fault);  // 215 outside 32 bits
Real6 RealFromInt(int64_t value);
Real6 RealDiv(Real6 a, Real6 b, int& fault);  // 200 for b = 0, 205 overflow
Real6 RealSub(Real6 a, Real6 b, int& fault);  // 205 overflow
Real6 RealAdd(Real6 a, Real6 b, int& fault);
Real6 RealMul(Real6 a, Real6 b, int& fault);
int32_t RoundReal(Real6 r, int& fault);  // halves away from zero; 207 outside 32 bits

}  // namespace kestravo
