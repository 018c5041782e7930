// Turns the host's argument vector into a DOS-style command tail.
//
// The shell has already removed the user's own quotes, so each argument is
// literal text. The tail joins the arguments by single blanks and wraps the
// ones the command-line parser would otherwise misread, so that each
// argument forms exactly one parser item and a positional argument comes
// back from it byte for byte:
//  - an empty argument, or one holding a byte of code 32 or below;
//  - a host path: "/" followed later by another "/" (/var/spool/fido/), which
//    would otherwise read as a switch;
//  - an argument that is not a switch and holds an opening quote (' " [);
//  - a switch whose quote would open a run reaching past the switch itself
//    (/Title:it's). A switch whose quotes close at its own end
//    (/Title:'one') is kept, so the parser's quoting works on it.
// A wrapped argument is always positional.
//
// Long options ("--help", "--version") are passed on as typed, as on a
// Windows command line: the settings find them in the tail.
#pragma once

#include "runtime/counted_string.h"

namespace kestravo {

struct BuiltTail {
  CountedString tail;  // at most 255 bytes
  // The tail cannot carry the whole command line faithfully: the arguments
  // did not fit into 255 bytes, or one of them cannot be quoted so that it
  // comes back as typed. `tail` then holds the arguments before that point.
  bool tooLong = false;
};

BuiltTail BuildCommandTail(int argc, const char* const* argv);

}  // namespace kestravo
