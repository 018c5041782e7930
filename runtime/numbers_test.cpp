/*
 * Tests of the number routines, run through a shared fixture. Calls that must succeed pass `none`
 * as their fault, and TearDown checks that it is still 0. Calls that must fail run inside FaultOf,
 * which hands them a fault of their own and returns the number noted. Many inputs sit right at a
 * limit, on both sides of it.
 */
#include "runtime/numbers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

namespace kestravo {
namespace {

class NumbersTest : public ::testing::Test {
 protected:
  // The checks that must not fault note into this.
  void TearDown() override { EXPECT_EQ(none, 0); }

  // The run-time error `body` notes; a second fault does not replace it.
  static int FaultOf(const std::function<void(int&)>& body) {
    // Must start at 0, since a number already noted would hide the one under test; 0 coming back
    // means no fault.
    int fault = 0;
    body(fault);
    return fault;
  }

  // GoogleTest builds a new fixture for each test, so a fault noted here fails only the test that
  // caused it.
  int none = 0;
};

// The last rows reach the ends of the range: -2147483647.5 rounds to -2147483648, which still
// fits.
TEST_F(NumbersTest, RoundRealTakesHalvesAwayFromZero) {
  struct Case {
    double value;
    int32_t expected;
  } cases[] = {
      {2.5, 3},
      {-2.5, -3},
      {0.4999, 0},
      {0.5, 1},
      {-0.5, -1},
      {37.5, 38},
      {-12.5, -13},
      {2.4999999, 2},
      {0.0, 0},
      {-0.4, 0},
      {2147483647.0, 2147483647},
      {2147483646.5, 2147483647},
      {-2147483648.0, std::numeric_limits<int32_t>::min()},
      {-2147483647.5, std::numeric_limits<int32_t>::min()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RoundReal(Real6{c.value}, none), c.expected) << c.value;
  }
}

TEST_F(NumbersTest, RoundRealOutsideThe32BitRangeStopsWith207) {
  // The limit applies after rounding: 2147483647.5 becomes 2147483648, one too many.
  for (double v : {2147483648.0, 2147483647.5, -2147483648.5, -2147483649.0, 1e30}) {
    EXPECT_EQ(FaultOf([&](int& f) { RoundReal(Real6{v}, f); }), 207) << v;
  }
}

TEST_F(NumbersTest, LongMulStopsWith215OutsideItsWidth) {
  EXPECT_EQ(LongMul32(21474836, 100, none), 2147483600);
  EXPECT_EQ(LongMul32(-21474836, 100, none), -2147483600);
  // One more than above gives 2147483700, 53 past the 32-bit maximum.
  EXPECT_EQ(FaultOf([&](int& f) { LongMul32(21474837, 100, f); }), 215);
  EXPECT_EQ(FaultOf([&](int& f) { LongMul32(-21474837, 100, f); }), 215);

  // The 64-bit product used for the summary of large logs.
  EXPECT_EQ(LongMul(21474837, 100, none), 2147483700);
  EXPECT_EQ(LongMul(92233720368547758, 100, none), 9223372036854775800);
  EXPECT_EQ(FaultOf([&](int& f) { LongMul(92233720368547759, 100, f); }), 215);
  // The product would be 2^63, one above the largest int64_t.
  EXPECT_EQ(FaultOf([&](int& f) { LongMul(std::numeric_limits<int64_t>::min(), -1, f); }), 215);
}

TEST_F(NumbersTest, IntToTextWritesPlainDecimal) {
  struct Case {
    int64_t value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {-5, "-5"},
      {7, "7"},
      {1000, "1000"},
      {-2147483648LL, "-2147483648"},
      {2147483647, "2147483647"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<int64_t>::max(), "9223372036854775807"},
  };
  for (const Case& c : cases) EXPECT_EQ(IntToText(c.value).View(), c.text);
}

TEST_F(NumbersTest, RealDivisionAndSubtraction) {
  EXPECT_EQ(FaultOf([&](int& f) { RealDiv(RealFromInt(5), RealFromInt(0), f); }), 200);
  // The divisor is checked before the shortcut for a zero dividend, so 0/0 is a fault too.
  EXPECT_EQ(FaultOf([&](int& f) { RealDiv(RealFromInt(0), RealFromInt(0), f); }), 200);
  // The first fault of a sum is the one it reports.
  EXPECT_EQ(FaultOf([&](int& f) {
              // The division notes 200 and goes on with 0; the later 215 is dropped.
              RoundReal(RealDiv(RealFromInt(1), RealFromInt(0), f), f);
              LongMul(std::numeric_limits<int64_t>::max(), 2, f);
            }),
            200);
  EXPECT_EQ(RealDiv(RealFromInt(0), RealFromInt(7), none).value, 0.0);
  EXPECT_DOUBLE_EQ(RealDiv(RealFromInt(70000), RealFromInt(1000), none).value, 70.0);
  EXPECT_DOUBLE_EQ(RealSub(Real6{100.0}, Real6{112.5}, none).value, -12.5);
  // RealFromInt is exact for every value the summary can hand it.
  EXPECT_EQ(RealFromInt(2147483647).value, 2147483647.0);
  EXPECT_EQ(RealFromInt(-2147483648LL).value, -2147483648.0);
}

TEST_F(NumbersTest, RealResultsKeepTheLimitsOfTheSixByteFormat) {
  // The quotient, 1e39, is an ordinary double, so only the format's own limit catches it.
  EXPECT_EQ(FaultOf([&](int& f) { RealDiv(Real6{1e38}, Real6{0.1}, f); }), 205);
  EXPECT_EQ(FaultOf([&](int& f) { RealSub(Real6{-1.7e38}, Real6{1.7e38}, f); }), 205);
  EXPECT_EQ(FaultOf([&](int& f) { RealMul(Real6{1e20}, Real6{1e20}, f); }), 205);
  EXPECT_EQ(RealDiv(Real6{1e-30}, Real6{1e10}, none).value, 0.0);  // too small: 0
  EXPECT_DOUBLE_EQ(RealMul(Real6{1e18}, Real6{1e18}, none).value, 1e36);
}

}  // namespace
}  // namespace kestravo
