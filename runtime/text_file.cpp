#include "runtime/text_file.h"

#include <algorithm>
#include <cstring>

#include "runtime/console.h"
#include "runtime/io_status.h"
#include "runtime/numbers.h"

namespace kestravo {

namespace {

// Reads on once the text of the buffer is used up; false when no more text
// came. What is left of the buffer then is a held-back run of Ctrl-Z bytes
// (or nothing); it goes to the front, and the bytes read after it decide:
// more text makes the run text too, the end of the file makes it the end
// mark. A run that reaches the end of a read is held back in its turn.
// Serves the rest of a long run of Ctrl-Z bytes that turned out to be text,
// kHeldCtrlZ at a time from the front of the buffer, then the read parked
// behind them.
bool ServeParked(TextFile& f) {
  if (f.owedCtrlZ > 0) {
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(f.owedCtrlZ, kHeldCtrlZ));
    f.owedCtrlZ -= n;
    f.bufPos = kHeldCtrlZ - n;
    f.textEnd = f.bufEnd = kHeldCtrlZ;
    return true;
  }
  f.bufPos = kHeldCtrlZ;
  f.textEnd = f.parkedText;
  f.bufEnd = f.parkedEnd;
  f.parkedEnd = f.parkedText = 0;
  return true;
}

bool Refill(TextFile& f) {
  if (f.parkedEnd != 0) return ServeParked(f);
  uint32_t held = std::min(f.bufEnd - f.bufPos, kHeldCtrlZ);
  f.owedCtrlZ += f.bufEnd - f.bufPos - held;
  for (;;) {
    size_t got = 0;
    const size_t want = f.readLeft < f.bufSize ? static_cast<size_t>(f.readLeft) : f.bufSize;
    int rc = want == 0 ? 0 : TheHost().Read(f.handle, f.buffer + held, want, &got);
    f.readLeft -= got;
    std::memset(f.buffer, kCtrlZ, held);
    f.bufPos = 0;
    f.textEnd = 0;
    f.bufEnd = held;
    if (rc != 0) {
      SetIoStatus(rc);
      return false;
    }
    if (got == 0) return false;
    const uint32_t end = held + static_cast<uint32_t>(got);
    uint32_t text = end;
    while (text > held && f.buffer[text - 1] == kCtrlZ) --text;
    if (text > held && f.owedCtrlZ > 0) {
      // The run was longer than the buffer holds: its held part first, the
      // rest of it and then this read after it.
      f.pendingCr = false;
      f.parkedEnd = end;
      f.parkedText = text;
      f.textEnd = f.bufEnd = held;
      return true;
    }
    if (text > held) {
      f.bufEnd = end;
      f.textEnd = text;
      if (!f.pendingCr) return true;
      f.pendingCr = false;
      if (f.buffer[0] != kLf) return true;
      f.bufPos = 1;  // the LF of the CR LF pair the last read ended in
      if (f.bufPos < f.bufEnd) return true;
      held = 0;
      continue;
    }
    held = std::min(end, kHeldCtrlZ);  // Ctrl-Z bytes only: still undecided
    f.owedCtrlZ += end - held;
  }
}

// Where the next line begins after the line end (a CR or an LF) at `at`,
// with the byte after it still text: a CR takes an LF right after it along.
// Branches, not arithmetic on both bytes: the next line's start then does
// not wait for the loads, and nearly every line ends the same way.
uint32_t PastLineEnd(const TextFile& f, uint32_t at) {
  const uint32_t after = at + 1;
  if (__builtin_expect(f.buffer[after] != kLf, 0)) return after;
  return f.buffer[at] == kCr ? after + 1 : after;
}

// memcpy of a line's bytes. The length byte bounds the size, and for a
// bounded size the compiler expands memcpy inline as a string instruction
// whose start-up cost is several times what the library routine takes for a
// line of a few dozen bytes; a volatile size hides the bound.
void CopyLine(unsigned char* to, const unsigned char* from, size_t size) {
  volatile size_t opaque = size;
  std::memcpy(to, from, opaque);
}

void Transfer(TextFile& f) {
  if (f.bufPos == 0) return;
  const uint32_t n = f.bufPos;
  // Emptied first: a console write cut short by an interrupt ends the run
  // from inside the transfer, and its last flush must not send this again.
  f.bufPos = 0;
  if (f.driver == TextDriver::kConsole) {
    ConsoleTransfer(f.buffer, n);
  } else {
    int rc = TheHost().Write(f.handle, f.buffer, n);
    if (rc != 0) SetIoStatus(rc);
  }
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

// No bytes in the buffer, and nothing held back or owed from reading.
void EmptyBuffer(TextFile& f) {
  f.bufPos = f.bufEnd = f.textEnd = 0;
  f.pendingCr = false;
  f.owedCtrlZ = 0;
  f.parkedEnd = f.parkedText = 0;
  f.readLeft = UINT64_MAX;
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
  EmptyBuffer(f);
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
  EmptyBuffer(f);
  return true;
}

}  // namespace

void OpenRead(TextFile& f, OpenMode mode) {
  if (!PrepareOpen(f)) return;
  if (f.name.len == 0) {
    f.handle = 0;
    f.standardHandle = true;
    f.mode = FileMode::kReading;
    return;
  }
  FileHandle h = kNoHandle;
  int rc = TheHost().Open(f.name.View(), mode, &h);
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
    if (f.bufPos == f.textEnd && !Refill(f)) return;
    const unsigned char* start = f.buffer + f.bufPos;
    const uint32_t span = std::min(f.textEnd - f.bufPos, max - s.len);
    const uint32_t upTo = FindLineEnd(start, span);
    std::memcpy(s.text + s.len, start, upTo);
    s.len = static_cast<uint8_t>(s.len + upTo);
    f.bufPos += upTo;
    if (upTo < span) return;  // in front of the line end
  }
}

void SkipLine(TextFile& f) {
  if (!ReadyToRead(f)) return;
  for (;;) {
    if (f.bufPos == f.textEnd && !Refill(f)) return;
    const uint32_t left = f.textEnd - f.bufPos;
    const uint32_t at = FindLineEnd(f.buffer + f.bufPos, left);
    f.bufPos += at;
    if (at == left) continue;
    if (f.buffer[f.bufPos++] == kCr) {
      // The LF of a CR LF pair may come with the next read, or, when the
      // file ends in the CR, be written after it: a later read takes it.
      if (f.bufPos == f.textEnd && !Refill(f)) {
        f.pendingCr = IoStatus == 0;
        return;
      }
      if (f.buffer[f.bufPos] == kLf) ++f.bufPos;
    }
    return;
  }
}

void ReadLineText(TextFile& f, CountedString& s) {
  // A line whose text and the byte after its line end (which may be the LF
  // of a CR LF pair) lie in the buffer is taken with one search; the rest
  // (a refill within the line, a line too long) goes the general way.
  if (IoStatus == 0 && f.mode == FileMode::kReading && f.bufPos < f.textEnd) {
    const unsigned char* start = f.buffer + f.bufPos;
    const uint32_t span = std::min<uint32_t>(f.textEnd - f.bufPos, kMaxStr + 1);
    const uint32_t len = FindLineEnd(start, span);
    if (len < span && f.bufPos + len + 1 < f.textEnd) {
      std::memcpy(s.text, start, len);
      s.len = static_cast<uint8_t>(len);
      f.bufPos = PastLineEnd(f, f.bufPos + len);
      return;
    }
  }
  ReadStr(f, s, kMaxStr);
  SkipLine(f);
}

bool TextEofRefill(TextFile& f) {
  if (IoStatus != 0) return true;
  if (f.mode != FileMode::kReading) {
    SetIoStatus(kIoNotOpenForInput);
    return true;
  }
  if (f.bufPos < f.textEnd) return false;
  return !Refill(f);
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
  // An interrupt is not acted on here (unless it cut the console's write
  // short): the program acts on it at the steps where it can still put the
  // log back, and after the log is replaced a message must not end the run
  // with another outcome.
  if (f.driver == TextDriver::kConsole || f.isDevice) Transfer(f);
}

void WriteLineBytesRest(TextFile& f, const unsigned char* text, uint32_t len) {
  // Other programs may append to a file while it is written: a disk file's
  // buffer goes out at line ends only, so their lines fall between ours.
  if (!DiskBufferHasRoom(f, len + 2u) && DiskBufferHasRoom(f, 0) && len + 2u <= f.bufSize) {
    Transfer(f);
  }
  if (DiskBufferHasRoom(f, len + 2u)) {
    unsigned char* p = f.buffer + f.bufPos;
    CopyLine(p, text, len);
    p[len] = kCr;
    p[len + 1] = kLf;
    f.bufPos += len + 2u;
    if (f.bufPos == f.bufSize) Transfer(f);
    return;
  }
  WriteBytes(f, text, len);
  WriteEol(f);
}

void WriteLineText(TextFile& f, const CountedString& s) { WriteLineBytes(f, s.text, s.len); }

void WriteSpanRest(TextFile& f, const unsigned char* bytes, size_t size) {
  if (!ReadyToWrite(f)) return;
  if (size > f.bufSize - f.bufPos) Transfer(f);
  if (IoStatus != 0) return;
  if (size >= f.bufSize && f.driver == TextDriver::kDisk) {
    int rc = TheHost().Write(f.handle, bytes, size);
    if (rc != 0) SetIoStatus(rc);
    return;
  }
  if (f.driver == TextDriver::kDisk && !f.isDevice) {
    PutSpan(f, bytes, size);
    if (f.bufPos == f.bufSize) Transfer(f);
    return;
  }
  while (size > 0) {  // a console, or a buffer a test made small
    const auto n = static_cast<uint32_t>(std::min<size_t>(size, f.bufSize - f.bufPos));
    std::memcpy(f.buffer + f.bufPos, bytes, n);
    f.bufPos += n;
    bytes += n;
    size -= n;
    if (f.bufPos == f.bufSize) Transfer(f);
    if (IoStatus != 0) return;
  }
  if (f.isDevice) Transfer(f);
}

void FlushBuffer(TextFile& f) {
  if (f.mode == FileMode::kWriting) Transfer(f);
}

}  // namespace kestravo
