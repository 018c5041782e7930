// Buffered text files written with CR LF line ends: the new log and the
// console. A file opened for reading (the old log) gives only its handle:
// its lines are read by LineSource. A failure is kept in the file's status;
// while it is nonzero the writing operations do nothing.
#pragma once

#include <cstdint>
#include <cstring>

#include "runtime/counted_string.h"
#include "runtime/host.h"
#include "runtime/io_status.h"
#include "runtime/line_scan.h"

namespace kestravo {

// Large enough that a log is written with few system calls.
constexpr uint32_t kTextBufferSize = 64 * 1024;

enum class FileMode : uint8_t { kClosed, kReading, kWriting };

// Where the bytes of a file that is no disk file go: the console.
class TextDevice {
 public:
  // Puts `size` bytes out; the I/O result.
  virtual int Transfer(const unsigned char* bytes, uint32_t size) = 0;
  // Whether a line ends in CR LF there; plain LF where a file, a pipe or a
  // cron mail takes the text.
  virtual bool EndsLinesWithCrLf() = 0;

 protected:
  ~TextDevice() = default;
};

struct TextFile {
  FileHandle handle = kNoHandle;
  FileMode mode = FileMode::kClosed;
  TextDevice* device = nullptr;  // null: the disk file of `handle`
  uint16_t status = 0;           // the last failure since it was taken
  bool bound = false;
  bool isDevice = false;  // written to a character device: flushed per line
  bool standardHandle = false;
  uint32_t bufSize = kTextBufferSize;  // tests shrink it to probe the edges
  uint32_t bufPos = 0;                 // the bytes waiting to go out
  CountedString name;
  // kLineScan spare bytes at the end: the block copy of a stretch (PutSpan)
  // runs on into them, and stays inside.
  unsigned char buffer[kTextBufferSize + kLineScan];
};

constexpr unsigned char kCr = 13, kLf = 10;

void BindName(TextFile& f, const CountedString& name);
// The file's failure, forgotten: writing goes on again.
inline uint16_t TakeStatus(TextFile& f) {
  const uint16_t s = f.status;
  f.status = 0;
  return s;
}
// Test hook: use only the first `size` bytes of the buffer (1..kTextBufferSize).
void SetBufferSize(TextFile& f, uint32_t size);
// Opens the file of the bound name for reading, only if it is a regular
// file and the name's last component is not a link (OpenMode::kReadFileOnly).
void OpenRead(TextFile& f);
// Creates the file of the bound name, which must not exist
// (OpenMode::kCreateExclusive).
void OpenWrite(TextFile& f);
void CloseText(TextFile& f);

void WriteBytes(TextFile& f, const void* bytes, uint32_t size);
void WriteStr(TextFile& f, const CountedString& s, int width = 0);
void WriteChar(TextFile& f, unsigned char c, int width = 0);
void WriteInt(TextFile& f, int64_t value, int width = 0);
void WriteEol(TextFile& f);
// A disk file open for writing, no failure pending, with `room` bytes free
// in its buffer: a stretch goes straight into the buffer, no flush to do.
inline bool DiskBufferHasRoom(const TextFile& f, uint32_t room) {
  return f.status == 0 && f.mode == FileMode::kWriting && f.device == nullptr && !f.isDevice &&
         f.bufSize - f.bufPos >= room;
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
// Puts the buffer of a file open for writing out to its file or device now.
void FlushBuffer(TextFile& f);

}  // namespace kestravo
