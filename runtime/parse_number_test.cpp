#include "runtime/parse_number.h"

#include <gtest/gtest.h>

#include <string>

namespace kestravo {
namespace {

struct IntCase {
  std::string text;
  int32_t value;
  uint16_t errorPos;
};

TEST(ParseInt, Table) {
  const IntCase cases[] = {
      {" 42", 42, 0},
      {"42 ", 0, 3},
      {"", 0, 1},
      {"   ", 0, 4},
      {"+", 0, 2},
      {"-7", -7, 0},
      {"+7", 7, 0},
      {"$ff", 255, 0},
      {"$FF", 255, 0},
      {"$", 0, 2},
      {"$G", 0, 2},
      {"-$10", -16, 0},
      {"0x10", 0, 2},
      {"\t5", 0, 1},
      {"2147483647", 2147483647, 0},
      {"2147483648", 0, 11},
      {"-2147483648", INT32_MIN, 0},
      {"-2147483649", 0, 12},
      {"9999999999", 0, 10},
      {"$FFFFFFFF", -1, 0},
      {"$7FFFFFFF", INT32_MAX, 0},
      {"$100000000", 0, 10},
      {"12a3", 0, 3},
  };
  for (const IntCase& c : cases) {
    SCOPED_TRACE("text \"" + c.text + "\"");
    const IntParse r = ParseInt(Str(c.text));
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.errorPos, c.errorPos);
  }
}

struct RealCase {
  std::string text;
  double value;
  uint16_t errorPos;
};

TEST(ParseReal, Table) {
  const RealCase cases[] = {
      {"1.5", 1.5, 0},
      {"1.", 1.0, 0},
      {".5", 0.5, 0},
      {".", 0.0, 0},
      {"-0.25", -0.25, 0},
      {"  +2", 2.0, 0},
      {"-.", 0.0, 0},
      {"1e3", 1000.0, 0},
      {"1E-2", 0.01, 0},
      {"2.5e+1", 25.0, 0},
      {"1e$A", 1e10, 0},  // the exponent reads like an integer, "$" included
      {"1E", 0.0, 3},
      {"1e64", 0.0, 5},
      {"1e-64", 0.0, 6},
      {"1e64x", 0.0, 5},  // the range error comes before the trailing text
      {"1,5", 0.0, 2},
      {"1E 5", 0.0, 3},
      {"1e+", 0.0, 4},
      {"1e$", 0.0, 4},
      {"1e$G", 0.0, 4},
      {"1e5x", 0.0, 4},
      {"1e99999999999", 0.0, 12},  // the exponent's digit overflow, at the digit
      {"1e2147483648", 0.0, 13},   // an exponent beyond 32 bits, past the number
      {"", 0.0, 1},
      {"   ", 0.0, 4},
      {"-", 0.0, 2},
      {"x", 0.0, 1},
      {"e5", 0.0, 1},
      {"1.5 ", 0.0, 4},
      {"\t1", 0.0, 1},
      {"1e38", 1e38, 0},
      {"2e38", 0.0, 5},  // overflow while scaling, past the number
      {"1.0e38", 1e38, 0},
      {"0.1e-38", 0.0, 0},  // below the smallest real: zero
      {"1e-40", 0.0, 0},
      {"1e-74", 0.0, 6},                // the exponent is outside -63..63
      {"1e39", 0.0, 5},                 // the scale is outside -74..38
      {"0.000000000000e-63", 0.0, 19},  // so is -75
      {"1e38.", 0.0, 5},                // an exponent ends the number
  };
  for (const RealCase& c : cases) {
    SCOPED_TRACE("text \"" + c.text + "\"");
    const RealParse r = ParseReal(Str(c.text));
    EXPECT_EQ(r.errorPos, c.errorPos);
    EXPECT_DOUBLE_EQ(r.value.value, c.value);
  }
}

TEST(ParseReal, DigitOverflowIsReportedJustPastTheDigit) {
  // 39 nines pass the real range at the 39th digit, an integer part or a
  // fraction alike.
  const std::string nines(39, '9');
  EXPECT_EQ(ParseReal(Str(nines)).errorPos, 40);
  EXPECT_EQ(ParseReal(Str("." + nines)).errorPos, 41);
  EXPECT_EQ(ParseReal(Str(nines.substr(1))).errorPos, 0);
  EXPECT_EQ(ParseReal(Str(nines)).value.value, 0.0);
}

TEST(ParseReal, ScalesBelowTheTableGoInTwoSteps) {
  // Scale -37 .. -74: the value first comes down by 10^36, then by the rest.
  EXPECT_DOUBLE_EQ(ParseReal(Str("123e-40")).value.value, 1.23e-38);
  EXPECT_DOUBLE_EQ(ParseReal(Str("1e-37")).value.value, 1e-37);
  EXPECT_DOUBLE_EQ(ParseReal(Str("5e-38")).value.value, 5e-38);
  EXPECT_DOUBLE_EQ(ParseReal(Str("-4e-3")).value.value, -0.004);
  // Scale -74, the lowest: 38 digits, 11 of them in the fraction.
  EXPECT_DOUBLE_EQ(ParseReal(Str("123456789012345678901234567.12345678901e-63")).value.value,
                   1.2345678901234567890123456712345678901e-37);
}

}  // namespace
}  // namespace kestravo
