// Code page 866, the program's character set, and Unicode.
//
// Both hosts show the program's text on consoles that speak Unicode and take
// names and command lines from a Unicode system, so the one table lives here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestravo {

// The Unicode character a code page 866 byte stands for.
char16_t UnicodeOfCp866(unsigned char byte);
// The code page 866 byte for a Unicode character; "?" when the code page
// has none.
unsigned char Cp866OfUnicode(char32_t ch);
// The UTF-8 form of a character of the Basic Multilingual Plane, 1..3 bytes.
size_t EncodeUtf8(char16_t ch, char* out);

}  // namespace kestravo
