// The command line as the program sees it: the raw tail that followed the
// program's name, and that tail split into parameters.
//
// A parameter is a maximal run of bytes above code 32; every byte of code 0
// to 32 separates parameters and quotes mean nothing at this level. Nothing
// is cached: each call reads the host's tail afresh, so every parameter is
// a piece of the raw tail exactly as written there.
#pragma once

#include <cstdint>

#include "runtime/counted_string.h"

namespace kestravo {

// The raw tail, at most 255 bytes.
CountedString RawTail();
// Whether the host could not fit the whole command line into the tail; the
// settings refuse to run on such a line rather than act on part of it.
bool RawTailTooLong();
// The number of parameters in the tail (at most 128 in 255 bytes).
uint16_t ArgCount();
// Parameter n (1-based), empty past the last one; n = 0 gives the full path
// of the running program, empty when the host knows none.
CountedString ArgText(uint16_t n);

}  // namespace kestravo
