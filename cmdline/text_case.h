// Upper and lower case for Latin and code page 866 Cyrillic letters.
#pragma once

#include <cstdint>

#include "runtime/counted_string.h"

namespace kestravo {

// 0 after a conversion, 5 after ChangeCase was given an empty text.
extern uint8_t CaseStatus;

void ChangeCase(CountedString& text, bool toUpper);

}  // namespace kestravo
