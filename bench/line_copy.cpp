// The pass's own floor for bench/run.sh: the log read through the same line
// source and every line taken from its buffer as the pass takes them, the
// first OUT bytes of them written in stretches as the new log's sink writes
// them and synced, and the log erased; no rule is applied. kestravo's time over this
// program's is what the rules cost, the rest is the line source, the writes
// and the kernel's work.
//
//   line_copy LOG OUT_BYTES NEW     (DOS-form names, as the program takes them)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/host.h"
#include "runtime/line_source.h"
#include "runtime/native_host.h"

namespace kestravo {
namespace {

LineSource g_source;  // its buffer is no thing for the stack

// Kept bytes gathered into a write buffer, written when it is full.
class Writer {
 public:
  explicit Writer(FileHandle h) : h_(h) {}
  bool Put(const unsigned char* bytes, size_t size) {
    while (size > 0) {
      const size_t n = std::min(size, sizeof buffer_ - used_);
      std::memcpy(buffer_ + used_, bytes, n);
      used_ += n;
      bytes += n;
      size -= n;
      if (used_ == sizeof buffer_ && !Flush()) return false;
    }
    return true;
  }
  bool Flush() {
    const bool ok = used_ == 0 || TheHost().Write(h_, buffer_, used_) == 0;
    used_ = 0;
    return ok;
  }

 private:
  FileHandle h_;
  size_t used_ = 0;
  unsigned char buffer_[64 * 1024];
};

int Copy(const char* log, uint64_t want, const char* fresh) {
  Host& host = TheHost();
  FileHandle in = kNoHandle, out = kNoHandle;
  if (host.Open(log, OpenMode::kRead, &in) != 0 ||
      host.Open(fresh, OpenMode::kCreateTruncate, &out) != 0) {
    std::fprintf(stderr, "line_copy: cannot open %s or %s\n", log, fresh);
    return 2;
  }
  static Writer writer(out);
  g_source.Start(in, UINT64_MAX);
  // The stretch of lines not yet written, as positions of the source.
  uint64_t from = 0, end = 0;
  bool ok = true;
  auto put = [&] {
    const uint64_t to = std::min(end, want);
    if (to > from) ok = ok && writer.Put(g_source.At(from), to - from);
    from = end;
  };
  auto take = [&](const SourceLine& line, const unsigned char*) {
    end = line.End();
    return true;
  };
  for (;;) {
    g_source.TakeBuffered(take);
    put();
    SourceLine line;
    if (!g_source.Next(line)) break;
    from = line.at;
    end = line.End();
    put();
  }
  // Synced as kestravo syncs its new log before the swap.
  ok = ok && g_source.Failure() == 0 && writer.Flush() && host.Sync(out) == 0 &&
       host.Close(out) == 0 && host.Close(in) == 0 && host.Erase(log) == 0;
  if (!ok) std::fprintf(stderr, "line_copy: the copy failed\n");
  return ok ? 0 : 2;
}

}  // namespace
}  // namespace kestravo

int main(int argc, char** argv) {
  kestravo::SetHost(&kestravo::StartNativeHost(argc, argv));
  if (argc != 4) {
    std::fprintf(stderr, "usage: line_copy LOG OUT_BYTES NEW\n");
    return 2;
  }
  return kestravo::Copy(argv[1], std::strtoull(argv[2], nullptr, 10), argv[3]);
}
