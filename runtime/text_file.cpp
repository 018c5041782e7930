#include "runtime/text_file.h"

#include <algorithm>
#include <cstring>

#include "runtime/console.h"
#include "runtime/io_status.h"
#include "runtime/numbers.h"

namespace kestravo {

namespace {

// One read of up to bufSize bytes; false when nothing came.
bool Refill(TextFile& f) {
  f.bufPos = 0;
  f.bufEnd = 0;
  size_t got = 0;
  int rc = TheHost().Read(f.handle, f.buffer, f.bufSize, &got);
  if (rc != 0) {
    SetIoStatus(rc);
    return false;
  }
  f.bufEnd = static_cast<uint32_t>(got);
  return got != 0;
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

bool ReadyToRead(TextFile& f) {
  if (IoStatus != 0) return false;
  if (f.mode != FileMode::kReading) {
    SetIoStatus(kIoNotOpenForInput);
    return false;
  }
  return true;
}

bool ReadyToWrite(TextFile& f) {
  if (IoStatus != 0) return false;
  if (f.mode != FileMode::kWriting) {
    SetIoStatus(kIoNotOpenForOutput);
    return false;
  }
  return true;
}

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
  f.name = name;
  const void* nul = std::memchr(name.text, 0, name.len);
  if (nul != nullptr) {
    f.name.len = static_cast<uint8_t>(static_cast<const unsigned char*>(nul) - name.text);
  }
  f.bound = true;
  f.mode = FileMode::kClosed;
  f.handle = kNoHandle;
  f.driver = TextDriver::kDisk;
  f.isDevice = false;
  f.standardHandle = false;
  f.bufSize = kTextBufferSize;
  f.bufPos = 0;
  f.bufEnd = 0;
}

void SetBufferSize(TextFile& f, uint32_t size) {
  f.bufSize = std::clamp<uint32_t>(size, 1, kTextBufferSize);
}

void OpenRead(TextFile& f) {
  if (f.mode != FileMode::kClosed) CloseText(f);
  if (!f.bound) {
    SetIoStatus(kIoNotBound);
    return;
  }
  f.bufPos = f.bufEnd = 0;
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
  if (f.mode != FileMode::kClosed) CloseText(f);
  if (!f.bound) {
    SetIoStatus(kIoNotBound);
    return;
  }
  f.bufPos = f.bufEnd = 0;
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
    uint32_t span = std::min(f.bufEnd - f.bufPos, max - s.len);
    const void* cr = std::memchr(start, kCr, span);
    uint32_t upTo = cr ? static_cast<uint32_t>(static_cast<const unsigned char*>(cr) - start) : span;
    const void* eof = std::memchr(start, kCtrlZ, upTo);
    if (eof) upTo = static_cast<uint32_t>(static_cast<const unsigned char*>(eof) - start);
    std::memcpy(s.text + s.len, start, upTo);
    s.len = static_cast<uint8_t>(s.len + upTo);
    f.bufPos += upTo;
    if (upTo < span) return;  // stopped in front of CR or Ctrl-Z
  }
}

void SkipLine(TextFile& f) {
  if (!ReadyToRead(f)) return;
  for (;;) {
    if (f.bufPos == f.bufEnd && !Refill(f)) return;
    const unsigned char* start = f.buffer + f.bufPos;
    uint32_t span = f.bufEnd - f.bufPos;
    const void* cr = std::memchr(start, kCr, span);
    uint32_t upTo = cr ? static_cast<uint32_t>(static_cast<const unsigned char*>(cr) - start) : span;
    if (std::memchr(start, kCtrlZ, upTo) != nullptr) {
      f.bufPos += static_cast<uint32_t>(
          static_cast<const unsigned char*>(std::memchr(start, kCtrlZ, upTo)) - start);
      return;
    }
    f.bufPos += upTo;
    if (cr != nullptr) {
      ++f.bufPos;  // the CR
      if (f.bufPos == f.bufEnd && !Refill(f)) return;
      if (f.buffer[f.bufPos] == kLf) ++f.bufPos;
      return;
    }
  }
}

bool TextEof(TextFile& f) {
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
  if (f.driver == TextDriver::kConsole) {
    Transfer(f);
    PollInterrupt();
  } else if (f.isDevice) {
    Transfer(f);
  }
}

void FlushBuffer(TextFile& f) {
  if (f.mode == FileMode::kWriting) Transfer(f);
}

}  // namespace kestravo
