/*
 * Collects written text in the file's buffer and hands it to a device or the host when the buffer
 * fills, at a flush and at close; a line end also sends it when the target is a console or
 * character device. The order is BindName, open, write, CloseText. Each step leaves its failure in
 * the file's status, which stops later writes until the caller takes it. Between calls the buffer
 * is never left full, so a write finds room for at least one byte.
 */
#include "runtime/text_file.h"

#include <algorithm>
#include <cstring>

#include "runtime/io_status.h"
#include "runtime/numbers.h"

namespace kestravo {

namespace {

void SetStatus(TextFile& f, int code) { f.status = static_cast<uint16_t>(code); }

void Transfer(TextFile& f) {
  if (f.bufPos == 0) return;
  const uint32_t n = f.bufPos;
  // Emptied first: what a failed transfer did not put out is not sent
  // again by a later flush.
  f.bufPos = 0;
  const int rc = f.device != nullptr ? f.device->Transfer(f.buffer, n)
                                     : TheHost().Write(f.handle, f.buffer, n);
  // Only a failure is stored: a transfer that succeeds leaves an earlier pending status as it was.
  if (rc != 0) SetStatus(f, rc);
}

// Whether a write may go on: no failure pending and the file open for
// writing; otherwise 105 is recorded.
bool ReadyToWrite(TextFile& f) {
  if (f.status != 0) return false;
  if (f.mode != FileMode::kWriting) {
    SetStatus(f, kIoNotOpenForOutput);
    return false;
  }
  return true;
}

void CloseHandle(TextFile& f) {
  if (!f.standardHandle && f.handle != kNoHandle) {
    int rc = TheHost().Close(f.handle);
    if (rc != 0) SetStatus(f, rc);
  }
  // Forgotten even when the host's Close failed, so the handle is not closed twice; a second
  // CloseText gives 103.
  f.handle = kNoHandle;
  f.mode = FileMode::kClosed;
}

void PadTo(TextFile& f, int width, int length) {
  static const char kBlanks[16] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                   ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  // Width 20 for a text of 2 needs 18 blanks, written as 16 and then 2. A text as long as the
  // width or longer gets none and is not cut.
  for (int pad = width - length; pad > 0; pad -= 16) {
    WriteBytes(f, kBlanks, static_cast<uint32_t>(std::min(pad, 16)));
  }
}

}  // namespace

// Expects a closed file: the handle and any waiting bytes are dropped, not closed or written. The
// buffer size and device are reset too, so set those after binding.
void BindName(TextFile& f, const CountedString& name) {
  f.name = NameUpToNul(name);
  f.bound = true;
  f.mode = FileMode::kClosed;
  f.handle = kNoHandle;
  f.device = nullptr;
  f.status = 0;
  f.isDevice = false;
  f.standardHandle = false;
  f.bufSize = kTextBufferSize;
  f.bufPos = 0;
}

void SetBufferSize(TextFile& f, uint32_t size) {
  // At least 1, or WriteBytes would loop without moving on. The size must exceed the bytes already
  // waiting, because the free room is an unsigned difference.
  f.bufSize = std::clamp<uint32_t>(size, 1, kTextBufferSize);
}

namespace {

// What both opens do first: close an open file, refuse an unbound one and
// empty the buffer. False when the open cannot go on.
bool PrepareOpen(TextFile& f) {
  // A failure of this close stays in the status even if the open then succeeds, as the opens do
  // not clear it.
  if (f.mode != FileMode::kClosed) CloseText(f);
  if (!f.bound) {
    SetStatus(f, kIoNotBound);
    return false;
  }
  f.bufPos = 0;
  return true;
}

}  // namespace

void OpenRead(TextFile& f) {
  if (!PrepareOpen(f)) return;
  FileHandle h = kNoHandle;
  int rc = TheHost().Open(f.name.View(), OpenMode::kReadFileOnly, &h);
  if (rc != 0) {
    SetStatus(f, rc);
    return;
  }
  f.handle = h;
  f.standardHandle = false;
  f.mode = FileMode::kReading;
}

void OpenWrite(TextFile& f) {
  if (!PrepareOpen(f)) return;
  FileHandle h = kNoHandle;
  int rc = TheHost().Open(f.name.View(), OpenMode::kCreateExclusive, &h);
  if (rc != 0) {
    SetStatus(f, rc);
    return;
  }
  f.handle = h;
  f.standardHandle = false;
  f.isDevice = TheHost().StatHandle(h).kind == FileKind::kOther;
  f.mode = FileMode::kWriting;
}

void CloseText(TextFile& f) {
  if (f.mode == FileMode::kClosed) {
    SetStatus(f, kIoNotOpen);
    return;
  }
  // The handle is closed even when this last transfer fails.
  if (f.mode == FileMode::kWriting) Transfer(f);
  CloseHandle(f);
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
    // Sent as soon as it is full: with a buffer of 4, "abcde" sends "abcd" and leaves "e" waiting.
    if (f.bufPos == f.bufSize) {
      Transfer(f);
      if (f.status != 0) return;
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
  if (f.device != nullptr && !f.device->EndsLinesWithCrLf()) {
    WriteChar(f, kLf);  // a log file or a cron mail wants plain LF
  } else {
    static const unsigned char kEol[2] = {kCr, kLf};
    WriteBytes(f, kEol, 2);
  }
  if (f.mode != FileMode::kWriting || f.status != 0) return;
  // A disk file is left out here: its lines wait until the buffer fills or the file is flushed or
  // closed.
  if (f.device != nullptr || f.isDevice) Transfer(f);
}

void WriteSpanRest(TextFile& f, const unsigned char* bytes, size_t size) {
  if (!ReadyToWrite(f)) return;
  if (size > f.bufSize - f.bufPos) Transfer(f);
  if (f.status != 0) return;
  // Anything waiting has gone out by now, because a stretch this large cannot fit beside it, so
  // the direct write keeps the bytes in order.
  if (size >= f.bufSize && f.device == nullptr) {
    int rc = TheHost().Write(f.handle, bytes, size);
    if (rc != 0) SetStatus(f, rc);
    return;
  }
  if (f.device == nullptr && !f.isDevice) {
    PutSpan(f, bytes, size);
    // The stretch may fill the room exactly, such as 24 bytes after 40 in a buffer of 64.
    // WriteSpan's short path asks for one byte more than the size and so never ends with a full
    // buffer.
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
    if (f.status != 0) return;
  }
  if (f.isDevice) Transfer(f);
}

// Does nothing and records no failure unless the file is open for writing; a pending status does
// not hold the bytes back.
void FlushBuffer(TextFile& f) {
  if (f.mode == FileMode::kWriting) Transfer(f);
}

}  // namespace kestravo
