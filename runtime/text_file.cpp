#include "runtime/text_file.h"

#include <algorithm>
#include <bit>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "runtime/console.h"
#include "runtime/io_status.h"
#include "runtime/numbers.h"

namespace kestravo {

namespace {

// One read of up to bufSize bytes; false when nothing came.
bool Refill(TextFile& f) {
  f.bufPos = 0;
  f.bufEnd = 0;
  f.textEnd = 0;
  size_t got = 0;
  int rc = TheHost().Read(f.handle, f.buffer, f.bufSize, &got);
  if (rc != 0) {
    SetIoStatus(rc);
    return false;
  }
  f.bufEnd = static_cast<uint32_t>(got);
  if (f.pendingCr && got != 0) {
    f.pendingCr = false;
    if (f.buffer[0] == kLf) {
      if (got == 1) return Refill(f);
      f.bufPos = 1;
    }
  }
  // Reading never passes a Ctrl-Z, so one search per refill serves every
  // line of the buffer.
  const void* eof = std::memchr(f.buffer, kCtrlZ, f.bufEnd);
  f.textEnd = eof ? static_cast<uint32_t>(static_cast<const unsigned char*>(eof) - f.buffer) : f.bufEnd;
  return got != 0;
}

// memcpy of a line's bytes. The length byte bounds the size, and for a
// bounded size the compiler expands memcpy inline as a string instruction
// whose start-up cost is several times what the library routine takes for a
// line of a few dozen bytes; a volatile size hides the bound.
void CopyLine(unsigned char* to, const unsigned char* from, size_t size) {
  volatile size_t opaque = size;
  std::memcpy(to, from, opaque);
}

// Most log lines are shorter than this: for them a line is found with one
// fixed-size scan and moved with one fixed-size copy, without the branches
// on the length that a mailer's lines of varying length keep mispredicting.
constexpr uint32_t kShortLine = 64;

// Offset of the first CR in the kShortLine bytes at p, or kShortLine.
uint32_t FirstCrOfShortLine(const unsigned char* p) {
#if defined(__SSE2__)
  const __m128i cr = _mm_set1_epi8(static_cast<char>(kCr));
  uint64_t hits = 0;
  for (uint32_t i = 0; i < kShortLine; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const auto mask = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, cr)));
    hits |= static_cast<uint64_t>(mask) << i;
  }
  return static_cast<uint32_t>(std::countr_zero(hits));
#else
  const void* cr = std::memchr(p, kCr, kShortLine);
  return cr ? static_cast<uint32_t>(static_cast<const unsigned char*>(cr) - p) : kShortLine;
#endif
}

void Transfer(TextFile& f) {
  if (f.bufPos == 0) return;
  if (f.driver == TextDriver::kConsole) {
    ConsoleTransfer(f.buffer, f.bufPos);
  } else {
    int rc = TheHost().Write(f.handle, f.buffer, f.bufPos);
    if (rc != 0) SetIoStatus(rc);
  }
  f.bufPos = 0;
}

// Whether an operation may go on: no failure pending and the file open in
// `mode`; otherwise `code` is recorded.
bool ReadyFor(TextFile& f, FileMode mode, IoCode code) {
  if (IoStatus != 0) return false;
  if (f.mode != mode) {
    SetIoStatus(code);
    return false;
  }
  return true;
}

bool ReadyToRead(TextFile& f) { return ReadyFor(f, FileMode::kReading, kIoNotOpenForInput); }
bool ReadyToWrite(TextFile& f) { return ReadyFor(f, FileMode::kWriting, kIoNotOpenForOutput); }

void CloseHandle(TextFile& f) {
  if (!f.standardHandle && f.handle != kNoHandle) {
    int rc = TheHost().Close(f.handle);
    if (rc != 0) SetIoStatus(rc);
  }
  f.handle = kNoHandle;
  f.mode = FileMode::kClosed;
}

void PadTo(TextFile& f, int width, int length) {
  static const char kBlanks[16] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                   ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  for (int pad = width - length; pad > 0; pad -= 16) {
    WriteBytes(f, kBlanks, static_cast<uint32_t>(std::min(pad, 16)));
  }
}

}  // namespace

void BindName(TextFile& f, const CountedString& name) {
  f.name = NameUpToNul(name);
  f.bound = true;
  f.mode = FileMode::kClosed;
  f.handle = kNoHandle;
  f.driver = TextDriver::kDisk;
  f.isDevice = false;
  f.standardHandle = false;
  f.bufSize = kTextBufferSize;
  f.bufPos = 0;
  f.bufEnd = 0;
  f.textEnd = 0;
  f.pendingCr = false;
}

void SetBufferSize(TextFile& f, uint32_t size) {
  f.bufSize = std::clamp<uint32_t>(size, 1, kTextBufferSize);
}

namespace {

// What both opens do first: close an open file, refuse an unbound one and
// empty the buffer. False when the open cannot go on.
bool PrepareOpen(TextFile& f) {
  if (f.mode != FileMode::kClosed) CloseText(f);
  if (!f.bound) {
    SetIoStatus(kIoNotBound);
    return false;
  }
  f.bufPos = f.bufEnd = f.textEnd = 0;
  f.pendingCr = false;
  return true;
}

}  // namespace

void OpenRead(TextFile& f) {
  if (!PrepareOpen(f)) return;
  if (f.name.len == 0) {
    f.handle = 0;
    f.standardHandle = true;
    f.mode = FileMode::kReading;
    return;
  }
  FileHandle h = kNoHandle;
  int rc = TheHost().Open(f.name.View(), OpenMode::kRead, &h);
  if (rc != 0) {
    SetIoStatus(rc);
    return;
  }
  f.handle = h;
  f.standardHandle = false;
  f.mode = FileMode::kReading;
}

void OpenWrite(TextFile& f, bool exclusive) {
  if (!PrepareOpen(f)) return;
  if (f.name.len == 0) {
    f.handle = 1;
    f.standardHandle = true;
    f.isDevice = true;
    f.mode = FileMode::kWriting;
    return;
  }
  FileHandle h = kNoHandle;
  OpenMode mode = exclusive ? OpenMode::kCreateExclusive : OpenMode::kCreateTruncate;
  int rc = TheHost().Open(f.name.View(), mode, &h);
  if (rc != 0) {
    SetIoStatus(rc);
    return;
  }
  f.handle = h;
  f.standardHandle = false;
  f.isDevice = TheHost().StatHandle(h).kind == FileKind::kOther;
  f.mode = FileMode::kWriting;
}

void CloseText(TextFile& f) {
  if (f.mode == FileMode::kClosed) {
    SetIoStatus(kIoNotOpen);
    return;
  }
  if (f.mode == FileMode::kWriting) Transfer(f);
  CloseHandle(f);
}

void ReadStr(TextFile& f, CountedString& s, int maximum) {
  s.len = 0;
  if (!ReadyToRead(f)) return;
  const uint32_t max = static_cast<uint32_t>(std::clamp(maximum, 0, kMaxStr));
  while (s.len < max) {
    if (f.bufPos == f.bufEnd && !Refill(f)) return;
    const unsigned char* start = f.buffer + f.bufPos;
    uint32_t span = std::min(f.textEnd - f.bufPos, max - s.len);
    const void* cr = std::memchr(start, kCr, span);
    uint32_t upTo = cr ? static_cast<uint32_t>(static_cast<const unsigned char*>(cr) - start) : span;
    std::memcpy(s.text + s.len, start, upTo);
    s.len = static_cast<uint8_t>(s.len + upTo);
    f.bufPos += upTo;
    if (upTo < span) return;                           // in front of CR
    if (f.bufPos == f.textEnd && f.textEnd < f.bufEnd) return;  // in front of Ctrl-Z
  }
}

void SkipLine(TextFile& f) {
  if (!ReadyToRead(f)) return;
  for (;;) {
    if (f.bufPos == f.bufEnd && !Refill(f)) return;
    const unsigned char* start = f.buffer + f.bufPos;
    const void* cr = std::memchr(start, kCr, f.textEnd - f.bufPos);
    if (cr == nullptr) {
      f.bufPos = f.textEnd;
      if (f.textEnd < f.bufEnd) return;  // in front of Ctrl-Z
      continue;
    }
    f.bufPos = static_cast<uint32_t>(static_cast<const unsigned char*>(cr) - f.buffer) + 1;
    if (f.bufPos == f.bufEnd && !Refill(f)) {
      f.pendingCr = IoStatus == 0;
      return;
    }
    if (f.buffer[f.bufPos] == kLf) ++f.bufPos;
    return;
  }
}

namespace {

// ReadLineText past its first case; apart so that the short line's path
// saves no registers.
[[gnu::noinline]] void ReadLineRest(TextFile& f, CountedString& s) {
  if (IoStatus == 0 && f.mode == FileMode::kReading && f.bufPos < f.textEnd) {
    const unsigned char* start = f.buffer + f.bufPos;
    const uint32_t span = std::min<uint32_t>(f.textEnd - f.bufPos, kMaxStr + 1);
    const void* cr = std::memchr(start, kCr, span);
    if (cr != nullptr) {
      const uint32_t len = static_cast<uint32_t>(static_cast<const unsigned char*>(cr) - start);
      const uint32_t after = f.bufPos + len + 1;
      if (after < f.bufEnd) {
        std::memcpy(s.text, start, len);
        s.len = static_cast<uint8_t>(len);
        f.bufPos = f.buffer[after] == kLf ? after + 1 : after;
        return;
      }
    }
  }
  ReadStr(f, s, kMaxStr);
  SkipLine(f);
}

}  // namespace

void ReadLineText(TextFile& f, CountedString& s) {
  // The common cases in one scan each: a short line, then any line whose
  // text and the byte after its CR lie in the buffer; the rest (a refill
  // within the line, a line too long, Ctrl-Z) goes the general way.
  if (IoStatus == 0 && f.mode == FileMode::kReading && f.textEnd - f.bufPos > kShortLine) {
    const unsigned char* start = f.buffer + f.bufPos;
    const uint32_t len = FirstCrOfShortLine(start);
    if (len < kShortLine) {
      std::memcpy(s.text, start, kShortLine);  // the line and what follows; len bytes count
      s.len = static_cast<uint8_t>(len);
      const uint32_t after = f.bufPos + len + 1;  // below textEnd: the byte after the CR is text
      f.bufPos = f.buffer[after] == kLf ? after + 1 : after;
      return;
    }
  }
  ReadLineRest(f, s);
}

bool TextEofRefill(TextFile& f) {
  if (IoStatus != 0) return true;
  if (f.mode != FileMode::kReading) {
    SetIoStatus(kIoNotOpenForInput);
    return true;
  }
  if (f.bufPos == f.bufEnd && !Refill(f)) return true;
  return f.buffer[f.bufPos] == kCtrlZ;
}

void WriteBytes(TextFile& f, const void* bytes, uint32_t size) {
  if (!ReadyToWrite(f)) return;
  const auto* p = static_cast<const unsigned char*>(bytes);
  while (size > 0) {
    uint32_t room = f.bufSize - f.bufPos;
    uint32_t n = std::min(room, size);
    std::memcpy(f.buffer + f.bufPos, p, n);
    f.bufPos += n;
    p += n;
    size -= n;
    if (f.bufPos == f.bufSize) {
      Transfer(f);
      if (IoStatus != 0) return;
    }
  }
}

void WriteStr(TextFile& f, const CountedString& s, int width) {
  PadTo(f, width, s.len);
  WriteBytes(f, s.text, s.len);
}

void WriteChar(TextFile& f, unsigned char c, int width) {
  PadTo(f, width, 1);
  WriteBytes(f, &c, 1);
}

void WriteInt(TextFile& f, int64_t value, int width) {
  CountedString digits = IntToText(value);
  WriteStr(f, digits, width);
}

void WriteEol(TextFile& f) {
  if (f.driver == TextDriver::kConsole && !ConsoleIsTerminal()) {
    WriteChar(f, kLf);  // a log file or a cron mail wants plain LF
  } else {
    static const unsigned char kEol[2] = {kCr, kLf};
    WriteBytes(f, kEol, 2);
  }
  if (f.mode != FileMode::kWriting || IoStatus != 0) return;
  // An interrupt is not acted on here: the program acts on it at the steps
  // where it can still put the log back, and after the log is replaced a
  // message must not end the run with another outcome.
  if (f.driver == TextDriver::kConsole || f.isDevice) Transfer(f);
}

namespace {

// A disk file open for writing, no failure pending, with `room` bytes free
// in its buffer: a line goes straight into the buffer, no flush to do.
inline bool DiskBufferHasRoom(const TextFile& f, uint32_t room) {
  return IoStatus == 0 && f.mode == FileMode::kWriting && f.driver == TextDriver::kDisk &&
         !f.isDevice && f.bufSize - f.bufPos >= room;
}

// WriteLineText past its first case; apart so that the short line's path
// saves no registers.
[[gnu::noinline]] void WriteLineRest(TextFile& f, const CountedString& s) {
  // Other programs may append to a file while it is written: a disk file's
  // buffer goes out at line ends only, so their lines fall between ours.
  if (!DiskBufferHasRoom(f, s.len + 2u) && DiskBufferHasRoom(f, 0) && s.len + 2u <= f.bufSize) {
    Transfer(f);
  }
  if (DiskBufferHasRoom(f, s.len + 2u)) {
    unsigned char* p = f.buffer + f.bufPos;
    CopyLine(p, s.text, s.len);
    p[s.len] = kCr;
    p[s.len + 1] = kLf;
    f.bufPos += s.len + 2u;
    if (f.bufPos == f.bufSize) Transfer(f);
    return;
  }
  WriteStr(f, s, 0);
  WriteEol(f);
}

}  // namespace

void WriteLineText(TextFile& f, const CountedString& s) {
  // A short line into a disk file with room to spare: one fixed-size copy,
  // and the buffer cannot fill up.
  if (s.len < kShortLine && DiskBufferHasRoom(f, kShortLine + 2)) {
    unsigned char* p = f.buffer + f.bufPos;
    std::memcpy(p, s.text, kShortLine);  // what follows the line is overwritten later
    p[s.len] = kCr;
    p[s.len + 1] = kLf;
    f.bufPos += s.len + 2u;
    return;
  }
  WriteLineRest(f, s);
}

void FlushBuffer(TextFile& f) {
  if (f.mode == FileMode::kWriting) Transfer(f);
}

}  // namespace kestravo
