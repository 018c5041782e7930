// The pass's own floor for bench/run.sh: the log read through the same line
// source and every line taken from its buffer as the pass takes them, the
// first OUT bytes of them written in stretches through the new log's text
// file and committed, and the log erased; no rule is applied. kestravo's
// time over this program's is what the rules cost, the rest is the line
// source, the writes and the kernel's work.
//
//   line_copy LOG OUT_BYTES NEW     (DOS-form names, as the program takes them)
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "runtime/counted_string.h"
#include "runtime/file_access.h"
#include "runtime/host.h"
#include "runtime/io_status.h"
#include "runtime/line_source.h"
#include "runtime/native_host.h"
#include "runtime/text_file.h"

namespace kestravo {
namespace {

// Their buffers are no thing for the stack.
LineSource g_source;
TextFile g_out;

int Copy(const char* log, uint64_t want, const char* fresh) {
  Host& host = TheHost();
  FileHandle in = kNoHandle;
  BindName(g_out, Str(fresh));
  if (host.Open(log, OpenMode::kRead, &in) != 0 || RewriteText(g_out) != 0) {
    std::fprintf(stderr, "line_copy: cannot open %s or %s\n", log, fresh);
    return 2;
  }
  g_source.Start(in, UINT64_MAX);
  // The stretch of lines not yet written, as positions of the source.
  uint64_t from = 0, end = 0;
  bool ok = true;
  auto put = [&] {
    const uint64_t to = std::min(end, want);
    if (to > from) {
      WriteSpan(g_out, g_source.At(from), to - from);
      ok = ok && TakeStatus(g_out) == 0;
    }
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
    end = line.End();  // from stands where the line begins
    put();
  }
  // Committed as kestravo commits its new log before the swap.
  ok = ok && g_source.Failure() == 0 && CommitText(g_out) == 0;
  CloseText(g_out);
  ok = ok && TakeStatus(g_out) == 0 && host.Close(in) == 0 && host.Erase(log) == 0;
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
