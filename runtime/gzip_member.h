// One gzip member appended to an open file: the archive of the lines a run
// drops. Members written one after another make one file that zcat reads
// as all their texts in order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/host.h"

namespace kestravo {

// Everything goes out through TheHost().Write. deflate's memory is taken
// from the heap when the member begins and given back when it ends; adding
// lines takes none. There is one stream: one member at a time in the
// process.
//
// Results are I/O result codes: 0, the code of a failed host write, 162
// when zlib itself fails (MemoryRefused() tells whether for want of
// memory), 4 when another member is under way, 103 when no member is.
// After a failure every call but Abandon gives that failure again; nothing
// more is written.
class GzipMember {
 public:
  GzipMember() = default;
  GzipMember(const GzipMember&) = delete;
  GzipMember& operator=(const GzipMember&) = delete;
  ~GzipMember() { Abandon(); }

  // Starts a member that goes to `out` (opened for appending; the caller
  // has placed it where the member belongs). Writes nothing yet. `extra`,
  // when given, is the header's extra field (its `extraLen` bytes, in
  // subfields as gzip files have them).
  int Begin(FileHandle out, const unsigned char* extra = nullptr, uint32_t extraLen = 0);
  // Compresses `size` bytes into the member. Most calls only copy: the
  // bytes are compressed a block at a time, and written once deflate's
  // output fills its buffer.
  int Add(const void* bytes, size_t size);
  // Compresses what is left, writes the member's end and gives deflate's
  // memory back. The file is not synced: that is the caller's step.
  int Finish();
  // Gives deflate's memory back without writing anything more. What the member
  // already wrote stays in the file: the caller cuts it off (Truncate)
  // when it must go. Harmless when no member is under way.
  void Abandon();

  bool Active() const { return active_; }

  // Bytes of memory zlib holds at this moment, for a member or a read
  // (0 between them).
  static size_t MemoryInUse();
  // The size of the request for memory zlib was refused since the last
  // Begin or ReadMember began, or 0: a failure of 162 for want of memory.
  // A request is refused when the heap has no room, when it would take a
  // stream past the bound set on zlib's memory, or when it comes after the
  // member has begun.
  static size_t MemoryRefused();
  // Test hook: bounds each stream's memory at `bytes` (0: the program's own
  // bound, several MiB).
  static void LimitMemory(size_t bytes);

 private:
  int Fail(int code);
  bool active_ = false;
  int failure_ = 0;
};

// One gzip member read back from a file, inflated to nowhere: how an
// archive is checked member by member. Memory is inflate's state and window,
// taken from the heap for the read, and two static buffers, whatever the
// member's length.
struct MemberRead {
  enum class Outcome : uint8_t {
    kWhole,     // the member is whole and its CRC and length agree
    kCutShort,  // the file ends before the member does
    kBroken,    // no gzip member, or one whose data is wrong
  };
  Outcome outcome = Outcome::kBroken;
  int64_t end = 0;          // where a whole member ends
  bool headerRead = false;  // the header is whole; its extra field follows
  static constexpr uint32_t kExtraRoom = 64;
  unsigned char extra[kExtraRoom] = {};
  uint32_t extraLen = 0;  // the field's length as the header gives it
  uint64_t textBytes = 0;
};

// Reads the member that begins at `at` of the file `h`, which is `size`
// bytes long (`at` < `size`). 0, or the I/O result of a failed read; 162
// when zlib itself fails (GzipMember::MemoryRefused() tells whether for
// want of memory).
int ReadMember(FileHandle h, int64_t at, int64_t size, MemberRead* out);

}  // namespace kestravo
