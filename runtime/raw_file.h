// A file of bytes, opened for reading and writing. No data goes through it:
// the program measures the log with it, and its handle is how the log is
// claimed and examined while the run has it open.
#pragma once

#include <cstdint>

#include "runtime/counted_string.h"
#include "runtime/host.h"

namespace kestravo {

struct RawFile {
  FileHandle handle = kNoHandle;
  bool open = false;
  bool bound = false;
  uint16_t recordSize = 0;
  CountedString name;
};

void BindName(RawFile& f, const CountedString& name);
// Opens for reading and writing; an empty name means handle 0.
void OpenRaw(RawFile& f, uint16_t recordSize);
void CloseRaw(RawFile& f);
// Length in records (64-bit on this host); 103 and 0 when not open.
int64_t RawSize(RawFile& f);

}  // namespace kestravo
