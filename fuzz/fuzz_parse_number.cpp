// ParseInt and ParseReal over arbitrary text, each held against a direct
// reading of the number grammar: the same value and the same error position.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "runtime/numbers.h"
#include "runtime/parse_number.h"

using namespace kestravo;

namespace {

// Runs both parsers on one text and traps at the first disagreement with the models written here.
// ReadInteger is the shared core: ExpectInt calls it for the whole number and ExpectReal for the
// exponent, and the index it advances tells them where the digits stopped. An errorPos of 0 means
// success, and a failure comes with the value 0. Integers must match exactly, reals within a
// relative tolerance, and a real the model marks nearLimit is not compared with it.
struct Expect {
  int64_t value = 0;
  int errorPos = 0;
};

int Hex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
bool Digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Reads a signed decimal or "$"-hexadecimal number from s[i..n) without
// skipping blanks; on return i is past its digits. Positions are 1-based.
Expect ReadInteger(const std::string& s, size_t& i) {
  const size_t n = s.size();
  const int pastEnd = static_cast<int>(n) + 1;
  if (i >= n) return {0, pastEnd};
  bool negative = false;
  if (s[i] == '+' || s[i] == '-') {
    negative = s[i] == '-';
    if (++i >= n) return {0, pastEnd};
  }
  if (s[i] == '$') {
    if (++i >= n) return {0, pastEnd};
    uint32_t bits = 0;
    // No digit at all is no error here: "$G" gives 0 with i at the G, and the caller faults the
    // leftover text.
    while (i < n && Hex(s[i]) >= 0) {
      // Tested before the shift, so no set bit is lost: "$FFFFFFFF" passes and becomes -1, while a
      // ninth significant digit fails at its own position.
      if (bits >= (1u << 28)) return {0, static_cast<int>(i) + 1};
      bits = bits << 4 | static_cast<uint32_t>(Hex(s[i]));
      ++i;
    }
    int32_t v = static_cast<int32_t>(bits);
    // Negated as unsigned, since negating INT32_MIN as a signed value would overflow.
    if (negative) v = static_cast<int32_t>(0u - static_cast<uint32_t>(v));
    return {v, 0};
  }
  int64_t v = 0;
  while (i < n && Digit(s[i])) {
    // This bounds v but does not replace the range check below: "3000000000" fails here at its
    // tenth digit, "2500000000" gets through and fails there.
    if (v >= (int64_t{1} << 28)) return {0, static_cast<int>(i) + 1};
    v = v * 10 + (s[i] - '0');
    ++i;
  }
  if (negative) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return {0, -1};  // the caller places it
  return {v, 0};
}

Expect ExpectInt(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  Expect e = ReadInteger(s, i);
  // An integer out of range is placed past the whole text, even when other characters follow its
  // digits.
  if (e.errorPos == -1) e.errorPos = static_cast<int>(s.size()) + 1;
  if (e.errorPos == 0 && i < s.size()) e = {0, static_cast<int>(i) + 1};
  return e;
}

struct RealExpect {
  double value = 0;
  int errorPos = 0;
  bool nearLimit = false;  // so close to the format's limits that rounding decides
};

bool Overflows(double v, bool& nearLimit) {
  // Set but never cleared, so one step near the limit exempts the whole text, a later failure
  // included.
  if (std::fabs(v) > kReal6Max * (1 - 1e-9)) nearLimit = true;
  return std::fabs(v) > kReal6Max;
}

RealExpect ExpectReal(const std::string& s) {
  const size_t n = s.size();
  const int pastEnd = static_cast<int>(n) + 1;
  RealExpect r;
  auto fail = [&r](int pos) {
    r.value = 0;
    r.errorPos = pos;
    return r;
  };
  size_t i = 0;
  while (i < n && s[i] == ' ') ++i;
  if (i >= n) return fail(pastEnd);
  bool negative = false;
  if (s[i] == '+' || s[i] == '-') negative = s[i++] == '-';
  double v = 0;
  bool any = false;
  while (i < n && Digit(s[i])) {
    v = v * 10 + (s[i] - '0');
    if (Overflows(v, r.nearLimit)) return fail(static_cast<int>(i) + 2);
    any = true;
    ++i;
  }
  // A point may stand without digits before it, and none need follow: "." reads as 0.
  if (!any && (i >= n || s[i] != '.')) return fail(i >= n ? pastEnd : static_cast<int>(i) + 1);
  int fraction = 0;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && Digit(s[i])) {
      v = v * 10 + (s[i] - '0');
      if (Overflows(v, r.nearLimit)) return fail(static_cast<int>(i) + 2);
      ++fraction;
      ++i;
    }
  }
  int64_t exponent = 0;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    Expect e = ReadInteger(s, i);
    if (e.errorPos == -1) return fail(static_cast<int>(i) + 1);
    if (e.errorPos != 0) return fail(e.errorPos);
    if (e.value < -63 || e.value > 63) return fail(static_cast<int>(i) + 1);
    exponent = e.value;
  }
  // Fraction digits were gathered into v as whole ones, so "1.25e3" is 125 with scale 3 - 2 = 1.
  // The bounds below apply even to zero digits: "0e39" fails.
  const int64_t scale = exponent - fraction;
  if (scale < -74 || scale > 38) return fail(static_cast<int>(i) + 1);
  long double scaled =
      static_cast<long double>(v) * std::pow(10.0L, static_cast<long double>(scale));
  if (std::fabs(static_cast<double>(scaled)) > kReal6Max * (1 - 1e-9) ||
      (scaled != 0 && std::fabs(static_cast<double>(scaled)) < kReal6Min * 2)) {
    r.nearLimit = true;
  }
  if (std::fabs(scaled) > kReal6Max) return fail(static_cast<int>(i) + 1);
  v = static_cast<double>(scaled);
  if (std::fabs(v) < kReal6Min) v = 0;
  if (negative && v != 0) v = -v;
  if (i < n) return fail(static_cast<int>(i) + 1);
  r.value = v;
  r.errorPos = 0;
  return r;
}

[[noreturn]] void Mismatch(const char* what, const std::string& text, double got, int gotPos,
                           double want, int wantPos) {
  std::fprintf(stderr, "%s of \"%s\": got %.17g at %d, expected %.17g at %d\n", what, text.c_str(),
               got, gotPos, want, wantPos);
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size < 255 ? size : 255);
  CountedString s = Str(text);

  IntParse got = ParseInt(s);
  Expect want = ExpectInt(text);
  if (got.value != want.value || got.errorPos != want.errorPos) {
    Mismatch("ParseInt", text, got.value, got.errorPos, static_cast<double>(want.value),
             want.errorPos);
  }

  RealParse real = ParseReal(s);
  RealExpect wantReal = ExpectReal(text);
  // Checked outside the nearLimit test, so it holds for every text.
  if (real.errorPos != 0 && real.value.value != 0) {
    Mismatch("ParseReal value on error", text, real.value.value, real.errorPos, 0, 0);
  }
  if (!wantReal.nearLimit) {
    // An expected 0 leaves no tolerance: the parser must then give exactly 0.
    double tolerance = 1e-9 * std::fabs(wantReal.value);
    if (real.errorPos != wantReal.errorPos ||
        std::fabs(real.value.value - wantReal.value) > tolerance) {
      Mismatch("ParseReal", text, real.value.value, real.errorPos, wantReal.value,
               wantReal.errorPos);
    }
  }
  return 0;
}
