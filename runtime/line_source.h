// The lines of a file as views into one read buffer, each with the line end
// it had. A reader that must look ahead keeps its lines in the buffer: what
// it still holds is moved to the front before the buffer is read into again.
//
// A line ends at CR LF, at CR or at a lone LF, or at the end of the data.
// The buffer shows a line's first kMaxLine characters and its line end; the
// rest of a longer line is left out of the buffer, so that its line end
// follows its text there as any other line's does, and is read again from
// the file when the line is put out (PutWhole): nothing of a line is lost,
// whatever its length, and the memory stays the same. A run of Ctrl-Z bytes
// that only Ctrl-Z bytes follow to the end of the data is the DOS
// end-of-file mark and not text; anywhere else a Ctrl-Z is an ordinary
// character.
#pragma once

#include <bit>
#include <cassert>
#include <cstdint>

#include "runtime/host.h"
#include "runtime/line_scan.h"

namespace kestravo {

// A line of the source as the buffer shows it. Its bytes are the `len`
// characters and then the `eol` bytes of its line end (0 for a last line
// that has none), from the position `at` of the data on, as the source gives
// them with At(); the rest of a line longer than kMaxLine characters lies
// between them, in the file only. Positions count the bytes the buffer
// shows: the rests take none.
struct SourceLine {
  uint64_t at = 0;
  uint32_t len = 0;
  uint32_t eol = 0;
  uint32_t Span() const { return len + eol; }
  uint64_t End() const { return at + len + eol; }
};

class LineSource;

// Told before the source reads, while the views it gave still stand: a
// reader puts aside what it needs of them and says with Hold what to keep.
class ReadListener {
 public:
  virtual void BeforeRead(LineSource& source) = 0;

 protected:
  ~ReadListener() = default;
};

class LineSource {
 public:
  static constexpr uint32_t kMaxLine = 255;
  // What one read asks for.
  static constexpr uint32_t kReadSize = 64 * 1024;
  // The most a reader may hold back across a read: its look-ahead of lines,
  // at most kMaxLine characters and a line end each.
  static constexpr uint32_t kHoldMax = 32 * 1024;
  // Bytes after the data that may be read: a vector compare of the first
  // characters of a line near the end stays inside the buffer.
  static constexpr uint32_t kSpare = 2 * kLineScan;
  // CR LF as a two-byte load of it gives it.
  static constexpr uint16_t kCrLf = std::endian::native == std::endian::little ? 0x0a0d : 0x0d0a;

  // What a rest is read again in, a part at a time.
  static constexpr uint32_t kRestPart = 32 * 1024;

  // Reads the file of `handle` from its start, `limit` bytes at most. The
  // file is read at positions the source keeps (Host::ReadAt), so that
  // reading a rest again does not move where it reads on.
  void Start(FileHandle handle, uint64_t limit);
  // Gives the lines that lie whole in the buffer, one after the other, to
  // `take(line, text)` (text: the line's bytes) for as long as it returns
  // true, and stops at the first line it cannot find without a search or a
  // read, which is Next's to give. `take` must not call the source. Inline
  // and with the source's state in locals: it runs for nearly every line.
  // No line that begins at or after the position `until` is given.
  template <typename Take>
  void TakeBuffered(Take&& take, uint64_t until = UINT64_MAX) {
    // Lines that begin before `limit` are found by the two loads below in
    // words that are marked, and end, with the byte after their line end,
    // before the end of the data: one compare a line.
    const uint32_t marked = ready_ > 2 ? (ready_ - 2) * kLineScan : 0;
    uint32_t limit = std::min(marked, end_ > 2 * kLineScan ? end_ - 2 * kLineScan : 0);
    if (until - base_ < limit) limit = static_cast<uint32_t>(until - base_);
    uint32_t pos = pos_;
    const uint64_t base = base_;
    const unsigned char* const buffer = buffer_;
    // The search for a line's end starts at the byte after the last line's
    // end, with the LF of a CR LF taken out of the bits: so the load of
    // the bits does not wait for the compare that tells whether the line
    // end was a CR LF, the longest wait from one line to the next.
    uint32_t scan = pos;
    uint64_t bits = NearEnds(scan);
    while (pos < limit) {
      uint32_t at;
      if (bits != 0) [[likely]] {
        at = scan + static_cast<uint32_t>(std::countr_zero(bits));
      } else {
        const uint64_t far = NearEnds(scan + 56);
        if (far == 0) break;  // a line of more than 112 characters
        at = scan + 56 + static_cast<uint32_t>(std::countr_zero(far));
      }
      uint16_t ends;
      __builtin_memcpy(&ends, buffer + at, 2);
      const auto crLf = static_cast<uint32_t>(ends == kCrLf);
      scan = at + 1;
      bits = NearEnds(scan) & ~uint64_t{crLf};
      const SourceLine line{base + pos, at - pos, 1 + crLf};
      const unsigned char* text = buffer + pos;
      pos = scan + crLf;
      if (!take(line, text)) break;
    }
    pos_ = pos;
  }
  // Gives the lines from the position `to` on again: a reader that looked
  // ahead through lines TakeBuffered gave, and does not take them after
  // all. `to` is where a line begins that was given since the last read.
  void Unread(uint64_t to) {
    assert(to >= base_ && to <= Position());
    pos_ = static_cast<uint32_t>(to - base_);
  }

  // Test hook: each read asks for at most `size` bytes (1..kReadSize).
  void LimitReads(uint32_t size) { readSize_ = size < 1 ? 1 : size > kReadSize ? kReadSize : size; }
  // Lets the file give `more` bytes after the limit (up to UINT64_MAX):
  // what was added to it since Start is then read on.
  void Extend(uint64_t more);
  // Ends the data where it was read to, as if the file ended there: for a
  // listener whose reader cannot go on.
  void Stop() {
    left_ = 0;
    stopped_ = true;
  }
  // Whether Stop ended the data since Start.
  bool Stopped() const { return stopped_; }

  // The next line; false at the end of the data or when a read failed
  // (Failure() tells). A last line without a line end is given only when
  // `partial`: otherwise it stays unread, for a later call to take whole.
  // `listener`, when there is one, is told before the source reads: a read
  // moves the bytes held (see Hold) and ends every other view into the
  // buffer.
  bool Next(SourceLine& line, bool partial = true, ReadListener* listener = nullptr);
  // The first byte a reader still needs across the coming read: bytes from
  // there on stay (at the same positions), those before it may go. Without
  // a Hold since the last read, only the line being read stays.
  void Hold(uint64_t from);

  // The bytes of the data from `at` on, for a line that was given since the
  // last read or lies at or after the position held.
  const unsigned char* At(uint64_t at) const { return buffer_ + (at - base_); }
  // 0, or the I/O result of the read that failed.
  int Failure() const { return failure_; }
  // The position of the buffer's first byte until the next read.
  uint64_t Origin() const { return base_; }
  // Where the next line begins.
  uint64_t Position() const { return base_ + pos_; }
  // Bytes were read that no line has taken yet: a line still being written,
  // or what may be the end mark.
  bool Pending() const { return pos_ < end_ || markUnread_; }

  // The position at or after which the next rest not yet put out lies
  // (UINT64_MAX when there is none): bytes of the data [from, to) with `to`
  // before it are whole as At() shows them. One compare a stretch.
  uint64_t NextRestAt() const { return nextRestAt_; }
  // Gives the bytes of the lines from the position `from` to `to` (where
  // lines begin or end, given since the last read or at or after the
  // position held), with the rest of each long line among them in its
  // place, to `put(bytes, size)` in as few parts as there are rests among
  // them. A rest is read again from the file, kRestPart bytes at a time;
  // with `read` false only its size is given, with null bytes. Ranges are
  // given in the order of the data, none twice. False when a read failed
  // (Failure() tells then): the bytes after it are not given.
  template <typename Put>
  bool PutWhole(uint64_t from, uint64_t to, Put&& put, bool read = true) {
    SkipRestsBefore(from);
    uint64_t at = from;
    for (const Rest* rest; (rest = RestWithin(at, to)) != nullptr; ++restOut_) {
      if (rest->at > at) put(At(at), static_cast<size_t>(rest->at - at));
      at = rest->at;
      for (uint64_t done = 0; done < rest->size;) {
        const unsigned char* part = nullptr;
        const size_t n = read ? ReadRest(*rest, done, &part) : rest->size - done;
        if (n == 0) return false;
        put(part, n);
        done += n;
      }
    }
    UpdateNextRest();
    if (to > at) put(At(at), static_cast<size_t>(to - at));
    return true;
  }

 private:
  static constexpr uint32_t kBufferSize = kHoldMax + kReadSize;
  static constexpr uint32_t kWords = kBufferSize / kLineScan;
  static_assert(kBufferSize % kLineScan == 0);
  static_assert(kHoldMax >= 70 * (kMaxLine + 2), "a look-ahead of 64 lines must fit");

  // The bitmap from the bit of `at` on, 57 bits at least.
  uint64_t NearEnds(uint32_t at) const {
    uint64_t bits;
    __builtin_memcpy(&bits, reinterpret_cast<const unsigned char*>(ends_) + at / 8, 8);
    if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap64(bits);
    return bits >> (at % 8);
  }
  // The bitmap word of line ends for the block of kLineScan bytes `w`.
  uint64_t EndsIn(uint32_t w);
  // Offset of the first line end at or after `from`, or end_ when none lies
  // before the end of the data read so far.
  uint32_t FindEnd(uint32_t from);
  // The rest of a long line: `size` bytes at the offset `from` of the
  // file, which belong before the byte at the position `at`, the end of the
  // line's first kMaxLine characters.
  struct Rest {
    uint64_t at = 0, from = 0, size = 0;
  };
  // The rests are kept in the order of the data, in a ring: those from
  // restFirst_ on, up to restEnd_ (counted since Start). A line shows at
  // least kMaxLine + 1 bytes before the next one's rest, so the buffer
  // never shows more lines with a rest than this.
  static constexpr uint32_t kRests = kBufferSize / (kMaxLine + 1) + 2;

  // Drops the bytes [from, to) of a line too long, moves the rest down and
  // keeps where the file has them.
  void LeaveOut(uint32_t from, uint32_t to);
  void AddRest(const Rest& rest);
  // Whether `rest` lies among the bytes of the lines of [from, to): after
  // the first character of its line, and at most at the end of a last line
  // that has no line end.
  static bool Within(const Rest& rest, uint64_t from, uint64_t to) {
    return from < rest.at && rest.at <= to;
  }
  // The next rest to put out when it lies within [from, to), else null.
  const Rest* RestWithin(uint64_t from, uint64_t to) const {
    if (restOut_ == restEnd_) return nullptr;
    const Rest& rest = rests_[restOut_ % kRests];
    return Within(rest, from, to) ? &rest : nullptr;
  }
  // Passes over the rests of lines before `from` that were never put out.
  void SkipRestsBefore(uint64_t from);
  void UpdateNextRest() {
    nextRestAt_ = restOut_ == restEnd_ ? UINT64_MAX : rests_[restOut_ % kRests].at;
  }
  // A part of `rest` from its byte `done` on, read again into restPart_;
  // its size, or 0 when the read failed or the file no longer has it. A
  // read fills restPart_ with what follows too, where the rests of the
  // next long lines lie: one read for many of them.
  size_t ReadRest(const Rest& rest, uint64_t done, const unsigned char** part);
  // Moves what is held to the front and reads on; false when no byte came.
  bool ReadOn(ReadListener* listener);
  bool TakeLastLine(SourceLine& line, bool partial);

  FileHandle handle_ = kNoHandle;
  uint64_t left_ = 0;     // bytes the file may still give
  bool stopped_ = false;  // Stop ended the data
  uint64_t fileAt_ = 0;   // the offset of the file the next read reads at
  uint32_t readSize_ = kReadSize;
  uint64_t base_ = 0;     // the position of buffer_[0] in the data
  uint64_t hold_ = 0;     // the position from which bytes are kept
  bool held_ = false;     // hold_ was set since the last read
  uint32_t pos_ = 0;      // where the next line begins
  uint32_t end_ = 0;      // the end of the bytes read
  uint32_t ready_ = 0;    // bitmap words marked, all of them before end_
  uint32_t stretch_ = 0;  // words to mark next where none are (EndsIn)
  bool atEnd_ = false;    // the last read gave nothing, or the limit is reached
  int failure_ = 0;
  // The bytes left out of the line being read, as it is longer than
  // kMaxLine, and how many of the last of them are Ctrl-Z bytes (which may
  // be the end mark).
  uint64_t leftOut_ = 0, leftOutCtrlZ_ = 0;
  // The Ctrl-Z bytes at the end of the data that may be the end mark are
  // read again, should the file grow: they are not in the buffer.
  bool markUnread_ = false;
  uint64_t restFirst_ = 0, restEnd_ = 0;
  uint64_t restOut_ = 0;  // the next rest to put out
  uint64_t nextRestAt_ = UINT64_MAX;
  Rest rests_[kRests];
  // The bytes of the file from partFrom_ on that restPart_ holds.
  uint64_t partFrom_ = 0;
  uint32_t partSize_ = 0;
  unsigned char restPart_[kRestPart];
  // Zeroed at the start: the scan for line ends reads whole blocks, past
  // the bytes read so far, and what it finds there is never used but must
  // be defined.
  uint64_t ends_[kWords + 1] = {};
  alignas(kLineScan) unsigned char buffer_[kBufferSize + kSpare] = {};
};

}  // namespace kestravo
