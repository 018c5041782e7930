// The log read through the line source as the pass reads it, and its lines
// written in stretches through the new log's text file, in bytes per
// second: on the in-memory host (the runtime's own cost) and, for reading,
// on a real, page-cached file through the POSIX host (with the system calls).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "runtime/io_status.h"
#include "runtime/line_scan.h"
#include "runtime/line_source.h"
#include "runtime/memory_host.h"
#include "runtime/posix_host.h"
#include "runtime/text_file.h"

namespace kestravo {
namespace {

constexpr size_t kLogSize = 16 << 20;

const std::string& Log() {
  static const std::string log = bench::SyntheticLog(kLogSize);
  return log;
}

// Their buffers are no thing for the stack.
LineSource g_source;
TextFile g_file;

// Reads the whole of the file `name` as the pass does: the lines that lie
// whole in the buffer in one go, the others one by one; gives their bytes.
size_t ReadAll(const char* name) {
  FileHandle h = kNoHandle;
  if (TheHost().Open(name, OpenMode::kReadFileOnly, &h) != 0) std::abort();
  g_source.Start(h, UINT64_MAX);
  size_t bytes = 0;
  auto take = [&](const SourceLine& line, const unsigned char*) {
    bytes += line.Span();
    return true;
  };
  for (SourceLine line;;) {
    g_source.TakeBuffered(take);
    if (!g_source.Next(line)) break;
    bytes += line.Span();
  }
  if (g_source.Failure() != 0 || TheHost().Close(h) != 0) std::abort();
  return bytes;
}

void BM_LineSource_Memory(benchmark::State& state) {
  MemoryHost host;
  host.Install();
  host.files["T-MAIL.LOG"].data = Log();
  if (ReadAll("T-MAIL.LOG") != Log().size()) state.SkipWithError("the lines do not add up");
  for (auto _ : state) benchmark::DoNotOptimize(ReadAll("T-MAIL.LOG"));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Log().size()));
}
BENCHMARK(BM_LineSource_Memory)->Unit(benchmark::kMillisecond);

void BM_LineSource_File(benchmark::State& state) {
  char path[] = "/tmp/kestravo-bench-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0 || write(fd, Log().data(), Log().size()) != static_cast<ssize_t>(Log().size())) {
    state.SkipWithError("cannot write the temporary log");
    return;
  }
  close(fd);
  PosixHost host;
  SetHost(&host);
  // Into the page cache.
  if (ReadAll(path) != Log().size()) state.SkipWithError("the lines do not add up");
  for (auto _ : state) benchmark::DoNotOptimize(ReadAll(path));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Log().size()));
  SetHost(nullptr);
  unlink(path);
}
BENCHMARK(BM_LineSource_File)->Unit(benchmark::kMillisecond);

// The log written in stretches of `state.range(0)` lines, as the pass hands
// over the kept lines between two it drops.
void BM_WriteSpan_Memory(benchmark::State& state) {
  bench::SinkHost host;
  host.Install();
  // WriteSpan may read a block past a stretch's end.
  const std::string log = Log() + std::string(kLineScan, '\0');
  const auto* bytes = reinterpret_cast<const unsigned char*>(log.data());
  // Where the stretches end, found before the clock runs.
  std::vector<size_t> ends;
  for (size_t at = 0; at < Log().size();) {
    for (int64_t n = 0; n < state.range(0) && at < Log().size(); ++n) at = Log().find('\n', at) + 1;
    ends.push_back(at);
  }
  for (auto _ : state) {
    host.files.erase("NEW.LOG");
    BindName(g_file, Str("NEW.LOG"));
    OpenWrite(g_file);
    size_t from = 0;
    for (size_t to : ends) {
      WriteSpan(g_file, bytes + from, to - from);
      from = to;
    }
    CloseText(g_file);
    if (TakeStatus(g_file) != 0) std::abort();
  }
  const int64_t written = static_cast<int64_t>(state.iterations() * Log().size());
  if (host.bytesWritten != written) state.SkipWithError("the bytes written do not add up");
  state.SetBytesProcessed(written);
}
BENCHMARK(BM_WriteSpan_Memory)->ArgName("lines")->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

// Marking the line ends of the log, 64 bytes to a word, each way there is.
void BM_MarkLineEnds(benchmark::State& state) {
  const LineEndMarker markers[] = {MarkLineEndsPortable, MarkLineEndsVector, Avx2LineEndMarker()};
  const LineEndMarker mark = markers[state.range(0)];
  if (mark == nullptr) {
    state.SkipWithError("no AVX2 on this processor");
    return;
  }
  const std::string& log = Log();
  const auto* bytes = reinterpret_cast<const unsigned char*>(log.data());
  constexpr uint32_t kWords = 1024;  // 64 KiB at a time, like a read buffer
  uint64_t words[kWords];
  const size_t blocks = log.size() / (kWords * kLineScan);
  for (auto _ : state) {
    for (size_t b = 0; b < blocks; ++b) {
      const unsigned char* p = bytes + b * kWords * kLineScan;
      mark(p, p + kWords * kLineScan, words, kWords);
      benchmark::DoNotOptimize(words);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * blocks * kWords * kLineScan));
}
BENCHMARK(BM_MarkLineEnds)
    ->ArgName("portable_vector_avx2")
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestravo

BENCHMARK_MAIN();
