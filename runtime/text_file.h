// Buffered text files, read line by line and written with CR LF line ends.
//
// Reading: a line ends at CR LF, at CR or at a lone LF. Ctrl-Z bytes end the
// readable text only where nothing but Ctrl-Z bytes follows them to the end
// of the file (the DOS end-of-file mark); anywhere else a Ctrl-Z is an
// ordinary character. Every failure goes to IoStatus; while it is nonzero
// the reading and writing operations do nothing.
#pragma once

#include <cstdint>
#include <cstring>

#include "runtime/counted_string.h"
#include "runtime/host.h"
#include "runtime/io_status.h"
#include "runtime/line_scan.h"

namespace kestravo {

// Large enough that a log is read and written with few system calls.
constexpr uint32_t kTextBufferSize = 64 * 1024;
// Reading holds back a run of Ctrl-Z bytes at the end of what it has read
// until the bytes after it tell whether the run is the end mark. This many
// are kept in the buffer; a longer run is counted, and should it turn out to
// be text, the rest is served from the buffer's front before what follows.
constexpr uint32_t kHeldCtrlZ = 256;

enum class FileMode : uint8_t { kClosed, kReading, kWriting };
enum class TextDriver : uint8_t { kDisk, kConsole };

struct TextFile {
  FileHandle handle = kNoHandle;
  FileMode mode = FileMode::kClosed;
  TextDriver driver = TextDriver::kDisk;
  bool bound = false;
  bool isDevice = false;  // written to a character device: flushed per line
  bool standardHandle = false;
  uint32_t bufSize = kTextBufferSize;  // tests shrink it to probe the edges
  uint32_t bufPos = 0;
  uint32_t bufEnd = 0;
  // Reading: the bytes up to textEnd are text; from there to bufEnd lies a
  // run of Ctrl-Z bytes that may still turn out to be the end mark.
  uint32_t textEnd = 0;
  // Reading: a CR was the last byte the file had; should it grow, an LF
  // that follows still belongs to that line end.
  bool pendingCr = false;
  // Reading: the Ctrl-Z bytes of an undecided run beyond the kHeldCtrlZ the
  // buffer holds; once the run is known to be text, the read that told so
  // waits from kHeldCtrlZ up to parkedEnd (its text up to parkedText) until
  // they are served.
  uint64_t owedCtrlZ = 0;
  uint32_t parkedEnd = 0, parkedText = 0;
  // Reading: how many more bytes the file may give. A log that other
  // programs append to is read as it was at one moment, and what they add
  // is taken up afterwards, whole lines at a time.
  uint64_t readLeft = UINT64_MAX;
  CountedString name;
  // kLineScan spare bytes at the end: a search or a fixed-size copy of a
  // line near the end stays inside. Aligned so that a scan of the buffer can
  // begin at the kLineScan-byte block that holds any of its bytes.
  alignas(kLineScan) unsigned char buffer[kHeldCtrlZ + kTextBufferSize + kLineScan];
};

constexpr unsigned char kCr = 13, kLf = 10, kCtrlZ = 26;

void BindName(TextFile& f, const CountedString& name);
// Test hook: use only the first `size` bytes of the buffer (1..kTextBufferSize).
void SetBufferSize(TextFile& f, uint32_t size);
void OpenRead(TextFile& f, OpenMode mode = OpenMode::kRead);
void OpenWrite(TextFile& f, bool exclusive = false);
void CloseText(TextFile& f);

void ReadStr(TextFile& f, CountedString& s, int maximum);
void SkipLine(TextFile& f);
// ReadStr with the maximum 255, then SkipLine.
void ReadLineText(TextFile& f, CountedString& s);
// TextEof when the buffer is used up or the file is not fit to read.
bool TextEofRefill(TextFile& f);
// Inline for the common case, text waiting in the buffer: it runs twice for
// every line of the log.
inline bool TextEof(TextFile& f) {
  if (IoStatus == 0 && f.mode == FileMode::kReading && f.bufPos < f.textEnd) return false;
  return TextEofRefill(f);
}

// The unread text of the read buffer, up to textEnd. Empty when the file is
// not open for reading or a failure is pending. A reader that works on it in
// place tells with MarkRead how far it got; it stays valid until the next
// refill, which only ReadStr, SkipLine, ReadLineText and TextEof do.
struct UnreadText {
  const unsigned char* begin;
  const unsigned char* end;
};
inline UnreadText BufferedText(const TextFile& f) {
  const unsigned char* begin = f.buffer + f.bufPos;
  if (IoStatus != 0 || f.mode != FileMode::kReading || f.bufPos >= f.textEnd) return {begin, begin};
  return {begin, f.buffer + f.textEnd};
}
inline void MarkRead(TextFile& f, const unsigned char* upTo) {
  f.bufPos = static_cast<uint32_t>(upTo - f.buffer);
}

void WriteBytes(TextFile& f, const void* bytes, uint32_t size);
void WriteStr(TextFile& f, const CountedString& s, int width = 0);
void WriteChar(TextFile& f, unsigned char c, int width = 0);
void WriteInt(TextFile& f, int64_t value, int width = 0);
void WriteEol(TextFile& f);
// WriteStr with width 0, then WriteEol.
void WriteLineText(TextFile& f, const CountedString& s);
// A disk file open for writing, no failure pending, with `room` bytes free
// in its buffer: a line goes straight into the buffer, no flush to do.
inline bool DiskBufferHasRoom(const TextFile& f, uint32_t room) {
  return IoStatus == 0 && f.mode == FileMode::kWriting && f.driver == TextDriver::kDisk &&
         !f.isDevice && f.bufSize - f.bufPos >= room;
}
// WriteLineBytes past its first case.
void WriteLineBytesRest(TextFile& f, const unsigned char* text, uint32_t len);
// WriteLineText of the `len` (at most 255) bytes at `text`, of which at
// least kLineScan may be read. Inline for the common case, a short line into
// a disk file with room to spare: one fixed-size copy, and the buffer cannot
// fill up.
inline void WriteLineBytes(TextFile& f, const unsigned char* text, uint32_t len) {
  if (len < kLineScan && DiskBufferHasRoom(f, kLineScan + 2)) {
    unsigned char* p = f.buffer + f.bufPos;
    std::memcpy(p, text, kLineScan);  // what follows the line is overwritten later
    p[len] = kCr;
    p[len + 1] = kLf;
    f.bufPos += len + 2u;
    return;
  }
  WriteLineBytesRest(f, text, len);
}
// Copies a stretch of lines that fits into the buffer a block at a time,
// the last block running on into the buffer's spare bytes, which a later
// write overwrites.
inline void PutSpan(TextFile& f, const unsigned char* bytes, size_t size) {
  static_assert(sizeof(f.buffer) >= kTextBufferSize + kLineScan);
  unsigned char* to = f.buffer + f.bufPos;
  for (size_t i = 0; i < size; i += kLineScan) std::memcpy(to + i, bytes + i, kLineScan);
  f.bufPos += static_cast<uint32_t>(size);
}
// WriteSpan past its common case.
void WriteSpanRest(TextFile& f, const unsigned char* bytes, size_t size);
// Writes `size` bytes that end at a line end, as WriteBytes would, except
// that the buffer goes out first when they do not fit (so that what goes
// out always ends at a line end), and bytes too many for the buffer go to
// the file directly. Up to kLineScan - 1 bytes after them are read. Inline
// for the common case, a stretch of a few lines that fits the buffer of a
// disk file: it runs for every stretch of kept lines of the log.
inline void WriteSpan(TextFile& f, const unsigned char* bytes, size_t size) {
  if (size < f.bufSize && DiskBufferHasRoom(f, static_cast<uint32_t>(size) + 1)) [[likely]] {
    PutSpan(f, bytes, size);
    return;
  }
  WriteSpanRest(f, bytes, size);
}
// Puts the buffer of a file open for writing out to its driver now.
void FlushBuffer(TextFile& f);

}  // namespace kestravo
