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

}  // namespace
}  // namespace kestravo

BENCHMARK_MAIN();
