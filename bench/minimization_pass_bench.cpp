// MinimizationPass over an in-memory log, in bytes of input per second,
// with EMSI blocks kept (the default) and cut (NoEMSI).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "app/buffered_steps.h"
#include "app/main_program.h"
#include "app/minimization_pass.h"
#include "app/settings.h"
#include "bench/bench_support.h"
#include "runtime/memory_host.h"
#include "runtime/text_file.h"

namespace kestravo {
namespace {

void BM_MinimizationPass(benchmark::State& state) {
  static const std::string log = bench::SyntheticLog(16 << 20);
  bench::SinkHost host;
  host.Install();
  host.files["T-MAIL.BAK"].data = log;
  Settings = SettingsRecord{};
  Settings.NoEmsi = state.range(0) != 0;
  BindName(InLog, Str("T-MAIL.BAK"));
  BindName(OutLog, Str("T-MAIL.LOG"));
  for (auto _ : state) {
    OpenRead(InLog);
    OpenWrite(OutLog);
    MinimizationPass();
    CloseText(InLog);
    CloseText(OutLog);
  }
  const double out =
      static_cast<double>(host.bytesWritten) / static_cast<double>(state.iterations());
  if (out == 0 || out >= static_cast<double>(log.size()))
    state.SkipWithError("the pass dropped nothing");
  state.counters["kept_%"] = 100.0 * out / static_cast<double>(log.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log.size()));
}
BENCHMARK(BM_MinimizationPass)->ArgName("NoEmsi")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Classifying every line of the log by its keyword at column 16.
void BM_KeywordOf(benchmark::State& state) {
  static const std::string log = bench::SyntheticLog(16 << 20);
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
