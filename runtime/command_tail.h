// Turns the host's argument vector into a DOS-style command tail.
#pragma once

#include "runtime/counted_string.h"

namespace kestravo {

struct BuiltTail {
  CountedString tail;    // at most 255 bytes
  bool tooLong = false;  // the arguments did not fit; `tail` holds what did
};

// Joins argv[1..] by single blanks. An argument holding a character of code
// 32 or below, or a host path that begins with "/" and holds another "/", is
// wrapped in a quote pair, so the parser sees it as one positional item.
BuiltTail BuildCommandTail(int argc, const char* const* argv);

}  // namespace kestravo
