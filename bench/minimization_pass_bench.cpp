// The pass, Minimize, over an in-memory log, in bytes of input per second,
// with EMSI blocks kept (the default) and cut (NoEMSI), into a sink that
// only counts the kept bytes, as the new log takes them without an archive,
// or into the dry run's CountingSink, which is given every dropped line too.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "app/keywords.h"
#include "app/log_sinks.h"
#include "app/minimization_pass.h"
#include "app/settings.h"
#include "bench/bench_support.h"
#include "runtime/line_source.h"
#include "runtime/memory_host.h"

namespace kestravo {
namespace {

const std::string& Log() {
  static const std::string log = bench::SyntheticLog(16 << 20);
  return log;
}

LineSource g_source;  // its buffer is no thing for the stack

// The new log's side of a run without an archive: the kept bytes, counted.
class KeptBytes final : public LineSink {
 public:
  KeptBytes() : LineSink(false) {}
  void Keep(const unsigned char*, size_t size) override { bytes += static_cast<int64_t>(size); }
  void Drop(const unsigned char*, uint32_t, DropReason) override {}
  void DropMore(const unsigned char*, size_t) override {}
  int64_t bytes = 0;
};

// Runs the pass over the log once; false when the log cannot be read.
bool PassOnce(MemoryHost& host, const Rules& rules, LineSink& sink) {
  FileHandle h = kNoHandle;
  if (host.Open("T-MAIL.BAK", OpenMode::kRead, &h) != 0) return false;
  g_source.Start(h, Log().size());
  Minimize(g_source, sink, rules);
  const bool failed = g_source.Failure() != 0;
  return host.Close(h) == 0 && !failed;
}

void BM_Minimize(benchmark::State& state) {
  const std::string& log = Log();
  MemoryHost host;
  host.Install();
  host.files["T-MAIL.BAK"].data = log;
  SettingsRecord settings;
  settings.NoEmsi = state.range(0) != 0;
  const Rules rules = RulesOf(settings);
  const bool dryRun = state.range(1) != 0;
  int64_t kept = 0;
  for (auto _ : state) {
    bool read = false;
    if (dryRun) {
      CountingSink sink;
      read = PassOnce(host, rules, sink);
      kept = sink.keptBytes;
    } else {
      KeptBytes sink;
      read = PassOnce(host, rules, sink);
      kept = sink.bytes;
    }
    if (!read) {
      state.SkipWithError("the log cannot be read");
      return;
    }
  }
  if (kept == 0 || kept >= static_cast<int64_t>(log.size()))
    state.SkipWithError("the pass dropped nothing");
  state.counters["kept_%"] = 100.0 * static_cast<double>(kept) / static_cast<double>(log.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log.size()));
}
BENCHMARK(BM_Minimize)
    ->ArgNames({"NoEmsi", "dry_run"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// Classifying every line of the log by its keyword at column 16.
void BM_KeywordOf(benchmark::State& state) {
  const std::string& log = Log();
  // The lines' starts and lengths, found once; the text keeps 64 bytes of
  // room after the last line, as a read buffer does.
  std::vector<std::pair<uint32_t, uint32_t>> lines;
  for (size_t start = 0, cr; (cr = log.find('\r', start)) != std::string::npos; start = cr + 2) {
    lines.emplace_back(static_cast<uint32_t>(start),
                       static_cast<uint32_t>(std::min<size_t>(cr - start, 255)));
  }
  const std::string text = log + std::string(64, ' ');
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (auto _ : state) {
    unsigned found = 0;
    for (const auto& [start, len] : lines) found += KeywordOf(bytes + start, len) != Keyword::kNone;
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log.size()));
  state.counters["lines"] = static_cast<double>(lines.size());
}
BENCHMARK(BM_KeywordOf)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestravo

BENCHMARK_MAIN();
