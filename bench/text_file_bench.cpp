// ReadLine and WriteLine over whole logs, in bytes per second: on the
// in-memory host (the runtime's own cost) and on a real, page-cached file
// through the POSIX host (with the system calls).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "runtime/file_access.h"
#include "runtime/io_status.h"
#include "runtime/line_scan.h"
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

TextFile g_file;  // 64 KiB of buffer: not for the stack

// Reads the whole of the bound file with ReadLine; gives the bytes of text.
size_t ReadAll(TextFile& f) {
  OpenRead(f);
  size_t bytes = 0;
  CountedString line;
  while (!TextEof(f)) {
    if (ReadLine(f, line) != 0) std::abort();
    bytes += line.len;
  }
  CloseText(f);
  return bytes;
}

void BM_ReadLine_Memory(benchmark::State& state) {
  MemoryHost host;
  host.Install();
  host.files["T-MAIL.LOG"].data = Log();
  BindName(g_file, Str("T-MAIL.LOG"));
  for (auto _ : state) benchmark::DoNotOptimize(ReadAll(g_file));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Log().size()));
}
BENCHMARK(BM_ReadLine_Memory)->Unit(benchmark::kMillisecond);

void BM_ReadLine_File(benchmark::State& state) {
  char path[] = "/tmp/kestravo-bench-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0 || write(fd, Log().data(), Log().size()) != static_cast<ssize_t>(Log().size())) {
    state.SkipWithError("cannot write the temporary log");
    return;
  }
  close(fd);
  PosixHost host;
  SetHost(&host);
  IoStatus = 0;
  BindName(g_file, Str(path));
  ReadAll(g_file);  // into the page cache
  for (auto _ : state) benchmark::DoNotOptimize(ReadAll(g_file));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Log().size()));
  SetHost(nullptr);
  unlink(path);
}
BENCHMARK(BM_ReadLine_File)->Unit(benchmark::kMillisecond);

void BM_WriteLine_Memory(benchmark::State& state) {
  bench::SinkHost host;
  host.Install();
  host.files["T-MAIL.LOG"].data = Log();
  BindName(g_file, Str("T-MAIL.LOG"));
  // The first lines of the log, written over and over: a cache-sized set,
  // since the lines of a real run come one by one from the read buffer.
  std::vector<CountedString> lines(1024);
  size_t lineBytes = 0;
  OpenRead(g_file);
  for (CountedString& line : lines) {
    ReadLine(g_file, line);
    lineBytes += line.len + 2u;
  }
  CloseText(g_file);
  const size_t rounds = Log().size() / lineBytes + 1;
  BindName(g_file, Str("NEW.LOG"));
  for (auto _ : state) {
    OpenWrite(g_file);
    for (size_t r = 0; r < rounds; ++r) {
      for (const CountedString& line : lines) {
        if (WriteLine(g_file, line) != 0) std::abort();
      }
    }
    CloseText(g_file);
  }
  const int64_t bytes = static_cast<int64_t>(state.iterations() * rounds * lineBytes);
  if (host.bytesWritten != bytes) state.SkipWithError("the bytes written do not add up");
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_WriteLine_Memory)->Unit(benchmark::kMillisecond);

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
