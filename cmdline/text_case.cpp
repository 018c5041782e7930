/*
 * Changes case in place, byte by byte, through two range mappings that undo each other on letters,
 * and reports through the shared CaseStatus, which each call overwrites.
 */
#include "cmdline/text_case.h"

namespace kestravo {

uint8_t CaseStatus = 0;

namespace {

unsigned char Upper(unsigned char c) {
  if (c >= 0x61 && c <= 0x7A) return static_cast<unsigned char>(c - 0x20);
  if (c >= 0xA0 && c <= 0xAF) return static_cast<unsigned char>(c - 0x20);
  // These letters lie 0x50 above their capitals: 0xE0 - 0x50 = 0x90. Bytes 0xB0 to 0xDF are left
  // alone.
  if (c >= 0xE0 && c <= 0xEF) return static_cast<unsigned char>(c - 0x50);
  return c;
}

unsigned char Lower(unsigned char c) {
  if (c >= 0x41 && c <= 0x5A) return static_cast<unsigned char>(c + 0x20);
  if (c >= 0x80 && c <= 0x8F) return static_cast<unsigned char>(c + 0x20);
  if (c >= 0x90 && c <= 0x9F) return static_cast<unsigned char>(c + 0x50);
  return c;
}

}  // namespace

void ChangeCase(CountedString& text, bool toUpper) {
  if (text.len == 0) {
    CaseStatus = 5;
    return;
  }
  for (int i = 0; i < text.len; ++i) {
    text.text[i] = toUpper ? Upper(text.text[i]) : Lower(text.text[i]);
  }
  CaseStatus = 0;
}

}  // namespace kestravo
