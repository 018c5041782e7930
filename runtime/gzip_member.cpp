#include "runtime/gzip_member.h"

#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "runtime/io_status.h"

namespace kestravo {

namespace {

// The fastest of deflate's levels: on a log's lines level 2 gains little
// size for the time it adds, and the archive is written during the pass.
constexpr int kLevel = Z_BEST_SPEED;
constexpr int kWindowBits = 15;
constexpr int kGzipWrapper = 16;  // added to the window bits: a gzip header and trailer
// zlib's default.
constexpr int kMemLevel = 8;

// zlib's memory comes from the heap, through the hooks below, while a stream
// starts: deflateInit2 takes all that deflate needs (its window, chains,
// hash heads and pending output, some 260 KiB with stock zlib at these
// settings) and the calls that compress take none, so nothing is allocated
// on the path of the dropped lines, and the memory is the same whatever the
// log's size. How much a stream takes is zlib's own affair: a build of zlib
// that lays out its state otherwise gets what it asks for, where a static
// arena sized by one build's reckoning would fail every archive. The bound,
// some thirty times what stock zlib asks for at these settings, only keeps a
// stream from taking without end.
constexpr size_t kMemoryBound = size_t{8} * 1024 * 1024;
size_t g_memoryBound = kMemoryBound;

// What one stream holds.
struct ZlibMemory {
  size_t inUse = 0;
  bool open = false;  // requests are taken: the stream is starting, or reading
};
ZlibMemory g_deflateMemory, g_inflateMemory;
size_t g_lastRefused = 0;  // the size of the last request refused

// Each block starts with its size, so that a block given back is counted off.
struct alignas(std::max_align_t) BlockHead {
  size_t bytes;
};

voidpf Allocate(voidpf opaque, uInt items, uInt size) {
  auto& memory = *static_cast<ZlibMemory*>(opaque);
  const size_t bytes = size != 0 && items > SIZE_MAX / size ? SIZE_MAX : size_t{items} * size;
  const size_t left = g_memoryBound - std::min(memory.inUse, g_memoryBound);
  void* block = nullptr;
  if (memory.open && bytes <= left) block = std::malloc(sizeof(BlockHead) + bytes);
  if (block == nullptr) {
    g_lastRefused = bytes;
    return Z_NULL;
  }
  static_cast<BlockHead*>(block)->bytes = bytes;
  memory.inUse += bytes;
  return static_cast<unsigned char*>(block) + sizeof(BlockHead);
}

void Release(voidpf opaque, voidpf address) {
  if (address == Z_NULL) return;
  auto& memory = *static_cast<ZlibMemory*>(opaque);
  auto* block =
      reinterpret_cast<BlockHead*>(static_cast<unsigned char*>(address) - sizeof(BlockHead));
  memory.inUse -= block->bytes;
  std::free(block);
}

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
  g_lastRefused = 0;
  g_stream = z_stream{};
  g_stream.zalloc = Allocate;
  g_stream.zfree = Release;
  g_stream.opaque = &g_deflateMemory;
  g_deflateMemory.open = true;
  const int init = deflateInit2(&g_stream, kLevel, Z_DEFLATED, kWindowBits + kGzipWrapper,
                                kMemLevel, Z_DEFAULT_STRATEGY);
  // From here on zlib asks for no more: should it, on the path of the
  // dropped lines, it is refused and the member fails.
  g_deflateMemory.open = false;
  if (init != Z_OK) return kIoDeviceGeneral;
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
  g_out = kNoHandle;
  g_busy = active_ = false;
  failure_ = 0;
}

int GzipMember::Fail(int code) {
  failure_ = code;
  return code;
}

size_t GzipMember::MemoryInUse() { return g_deflateMemory.inUse + g_inflateMemory.inUse; }

size_t GzipMember::MemoryRefused() { return g_lastRefused; }

void GzipMember::LimitMemory(size_t bytes) { g_memoryBound = bytes == 0 ? kMemoryBound : bytes; }

namespace {

unsigned char g_readIn[64 * 1024];
unsigned char g_readOut[64 * 1024];

}  // namespace

int ReadMember(FileHandle h, int64_t at, int64_t size, MemberRead* out) {
  *out = MemberRead{};
  z_stream z{};
  // inflate takes its state here and its window with the first output: a
  // member is read when the archive is checked, before the pass.
  z.zalloc = Allocate;
  z.zfree = Release;
  z.opaque = &g_inflateMemory;
  g_inflateMemory.open = true;
  g_lastRefused = 0;
  if (inflateInit2(&z, kWindowBits + kGzipWrapper) != Z_OK) {
    g_inflateMemory.open = false;
    return kIoDeviceGeneral;
  }
  gz_header header{};
  header.extra = out->extra;
  header.extra_max = MemberRead::kExtraRoom;
  if (inflateGetHeader(&z, &header) != Z_OK) {
    inflateEnd(&z);
    g_inflateMemory.open = false;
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
  g_inflateMemory.open = false;
  return status;
}

}  // namespace kestravo
