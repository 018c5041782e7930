// Text to numbers, with the position where the text stopped being a number.
#pragma once

#include <cstdint>

#include "runtime/counted_string.h"
#include "runtime/numbers.h"

namespace kestravo {

struct IntParse {
  int32_t value = 0;
  uint16_t errorPos = 0;  // 0: the whole text was a number
};
struct RealParse {
  Real6 value;
  uint16_t errorPos = 0;
};

// Decimal or "$"-hexadecimal 32-bit integer, leading blanks and a sign allowed.
IntParse ParseInt(const CountedString& s);
// Decimal number with optional fraction and exponent.
RealParse ParseReal(const CountedString& s);

}  // namespace kestravo
