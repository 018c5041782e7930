#include "runtime/gzip_member.h"

#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "runtime/io_status.h"

namespace kestravo {

namespace {

// The fastest of deflate's levels: on a log's lines level 2 gains little
// size for the time it adds, and the archive is written during the pass.
constexpr int kLevel = Z_BEST_SPEED;
constexpr int kWindowBits = 15;
constexpr int kGzipWrapper = 16;  // added to the window bits: a gzip header and trailer
// zlib's default. A smaller one saves arena for a somewhat larger archive.
constexpr int kMemLevel = 8;

// What deflate allocates, by zlib's own reckoning in zconf.h: the window and
// its chain, 1 << (windowBits + 2), and the hash heads and pending output,
// 1 << (memLevel + 9); then its state, under 6 KiB, and the rounding of its
// five allocations to whole alignment units. Should a zlib ever ask for
// more, the allocation fails and Begin gives 162: a member is never written
// with memory from anywhere else.
constexpr size_t kDeflateBuffers =
    (size_t{1} << (kWindowBits + 2)) + (size_t{1} << (kMemLevel + 9));
constexpr size_t kStateRoom = size_t{8} * 1024;
constexpr size_t kArenaBytes = kDeflateBuffers + kStateRoom;
constexpr size_t kAlign = alignof(std::max_align_t);

alignas(std::max_align_t) unsigned char g_arena[kArenaBytes];
size_t g_arenaUsed = 0;

voidpf ArenaAlloc(voidpf, uInt items, uInt size) {
  if (size != 0 && items > kArenaBytes / size) return Z_NULL;
  const size_t bytes = (static_cast<size_t>(items) * size + kAlign - 1) & ~(kAlign - 1);
  if (bytes > kArenaBytes - g_arenaUsed) return Z_NULL;
  void* p = g_arena + g_arenaUsed;
  g_arenaUsed += bytes;
  return p;
}

// Nothing is given back piece by piece: the arena empties when the stream ends.
void ArenaFree(voidpf, voidpf) {}

z_stream g_stream;
bool g_busy = false;
FileHandle g_out = kNoHandle;

// Lines are gathered here and handed to deflate a block at a time: a
// deflate call for each line of some 60 bytes is measurably slower.
unsigned char g_staged[64 * 1024];
size_t g_stagedBytes = 0;
unsigned char g_output[64 * 1024];

int WriteOutput() {
  const size_t bytes = sizeof g_output - g_stream.avail_out;
  g_stream.next_out = g_output;
  g_stream.avail_out = sizeof g_output;
  return bytes == 0 ? 0 : TheHost().Write(g_out, g_output, bytes);
}

// Runs `data` through deflate; with Z_FINISH, to the member's end.
int Compress(const unsigned char* data, size_t size, int flush) {
  constexpr size_t kMaxPiece = size_t{1} << 30;  // zlib counts in uInt
  do {
    const size_t piece = size > kMaxPiece ? kMaxPiece : size;
    const int mode = piece == size ? flush : Z_NO_FLUSH;
    g_stream.next_in = data;
    g_stream.avail_in = static_cast<uInt>(piece);
    for (;;) {
      if (g_stream.avail_out == 0) {
        const int rc = WriteOutput();
        if (rc != 0) return rc;
      }
      const int z = deflate(&g_stream, mode);
      if (z == Z_STREAM_END) break;
      if (z != Z_OK && z != Z_BUF_ERROR) return kIoDeviceGeneral;
      if (g_stream.avail_out == 0) continue;
      // Room left over: deflate has taken all it was given, or, finishing,
      // cannot go on.
      if (mode == Z_FINISH) return kIoDeviceGeneral;
      break;
    }
    data += piece;
    size -= piece;
  } while (size > 0);
  return 0;
}

}  // namespace

int GzipMember::Begin(FileHandle out, const unsigned char* extra, uint32_t extraLen) {
  if (active_ || g_busy) return kIoTooManyFiles;
  g_arenaUsed = 0;
  g_stream = z_stream{};
  g_stream.zalloc = ArenaAlloc;
  g_stream.zfree = ArenaFree;
  if (deflateInit2(&g_stream, kLevel, Z_DEFLATED, kWindowBits + kGzipWrapper, kMemLevel,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    g_arenaUsed = 0;
    return kIoDeviceGeneral;
  }
  if (extra != nullptr) {
    // Kept until deflate writes the header, with the first output.
    static unsigned char fieldCopy[64];
    static gz_header header;
    bool set = extraLen <= sizeof fieldCopy;
    if (set) {
      std::memcpy(fieldCopy, extra, extraLen);
      header = gz_header{};
      header.extra = fieldCopy;
      header.extra_len = extraLen;
      header.os = 255;  // unknown, as for a member of any system
      set = deflateSetHeader(&g_stream, &header) == Z_OK;
    }
    if (!set) {
      deflateEnd(&g_stream);
      g_arenaUsed = 0;
      return kIoDeviceGeneral;
    }
  }
  g_stream.next_out = g_output;
  g_stream.avail_out = sizeof g_output;
  g_stagedBytes = 0;
  g_out = out;
  g_busy = active_ = true;
  failure_ = 0;
  return 0;
}

int GzipMember::Add(const void* bytes, size_t size) {
  if (!active_) return kIoNotOpen;
  if (failure_ != 0) return failure_;
  if (size <= sizeof g_staged - g_stagedBytes) {
    if (size > 0) std::memcpy(g_staged + g_stagedBytes, bytes, size);
    g_stagedBytes += size;
    return 0;
  }
  int rc = Compress(g_staged, g_stagedBytes, Z_NO_FLUSH);
  g_stagedBytes = 0;
  if (rc == 0 && size >= sizeof g_staged) {
    rc = Compress(static_cast<const unsigned char*>(bytes), size, Z_NO_FLUSH);
  } else if (rc == 0) {
    std::memcpy(g_staged, bytes, size);
    g_stagedBytes = size;
  }
  return rc == 0 ? 0 : Fail(rc);
}

int GzipMember::Finish() {
  if (!active_) return kIoNotOpen;
  if (failure_ != 0) return failure_;
  int rc = Compress(g_staged, g_stagedBytes, Z_FINISH);
  g_stagedBytes = 0;
  if (rc == 0) rc = WriteOutput();
  if (rc != 0) return Fail(rc);
  Abandon();
  return 0;
}

void GzipMember::Abandon() {
  if (!active_) return;
  deflateEnd(&g_stream);
  g_arenaUsed = 0;
  g_out = kNoHandle;
  g_busy = active_ = false;
  failure_ = 0;
}

int GzipMember::Fail(int code) {
  failure_ = code;
  return code;
}

size_t GzipMember::ArenaInUse() { return g_arenaUsed; }

namespace {

// inflate's state (some 7 KiB) and its 32 KiB window.
constexpr size_t kInflateArenaBytes = (size_t{1} << kWindowBits) + size_t{16} * 1024;
alignas(std::max_align_t) unsigned char g_inflateArena[kInflateArenaBytes];
size_t g_inflateArenaUsed = 0;

voidpf InflateAlloc(voidpf, uInt items, uInt size) {
  if (size != 0 && items > kInflateArenaBytes / size) return Z_NULL;
  const size_t bytes = (static_cast<size_t>(items) * size + kAlign - 1) & ~(kAlign - 1);
  if (bytes > kInflateArenaBytes - g_inflateArenaUsed) return Z_NULL;
  void* p = g_inflateArena + g_inflateArenaUsed;
  g_inflateArenaUsed += bytes;
  return p;
}

unsigned char g_readIn[64 * 1024];
unsigned char g_readOut[64 * 1024];

}  // namespace

int ReadMember(FileHandle h, int64_t at, int64_t size, MemberRead* out) {
  *out = MemberRead{};
  z_stream z{};
  z.zalloc = InflateAlloc;
  z.zfree = ArenaFree;
  g_inflateArenaUsed = 0;
  if (inflateInit2(&z, kWindowBits + kGzipWrapper) != Z_OK) return kIoDeviceGeneral;
  gz_header header{};
  header.extra = out->extra;
  header.extra_max = MemberRead::kExtraRoom;
  if (inflateGetHeader(&z, &header) != Z_OK) {
    inflateEnd(&z);
    return kIoDeviceGeneral;
  }
  // zlib's own counters are 32 bits on some systems: the position is kept here.
  int64_t pos = at;
  int status = 0;
  for (;;) {
    if (z.avail_in == 0 && pos < size) {
      const auto want = static_cast<size_t>(std::min<int64_t>(size - pos, sizeof g_readIn));
      size_t got = 0;
      status = TheHost().ReadAt(h, pos, g_readIn, want, &got);
      if (status == 0 && got == 0) status = kIoDeviceReadFault;  // shorter than it was
      if (status != 0) break;
      pos += static_cast<int64_t>(got);
      z.next_in = g_readIn;
      z.avail_in = static_cast<uInt>(got);
    }
    z.next_out = g_readOut;
    z.avail_out = sizeof g_readOut;
    const int rc = inflate(&z, Z_NO_FLUSH);
    out->textBytes += sizeof g_readOut - z.avail_out;
    if (rc == Z_STREAM_END) {
      out->outcome = MemberRead::Outcome::kWhole;
      out->end = pos - z.avail_in;
      break;
    }
    if (rc == Z_OK || (rc == Z_BUF_ERROR && z.avail_in == 0 && pos < size)) continue;
    out->outcome =
        rc == Z_BUF_ERROR ? MemberRead::Outcome::kCutShort : MemberRead::Outcome::kBroken;
    if (rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) status = kIoDeviceGeneral;
    break;
  }
  out->headerRead = header.done == 1;
  out->extraLen = out->headerRead && header.extra != Z_NULL ? header.extra_len : 0;
  inflateEnd(&z);
  g_inflateArenaUsed = 0;
  return status;
}

}  // namespace kestravo
