// MinimizationPass over an in-memory log, in bytes of input per second,
// with EMSI blocks kept (the default) and cut (NoEMSI).
#include <benchmark/benchmark.h>

#include <string>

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
  const double out = static_cast<double>(host.bytesWritten) / static_cast<double>(state.iterations());
  if (out == 0 || out >= static_cast<double>(log.size())) state.SkipWithError("the pass dropped nothing");
  state.counters["kept_%"] = 100.0 * out / static_cast<double>(log.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log.size()));
}
BENCHMARK(BM_MinimizationPass)->ArgName("NoEmsi")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestravo

BENCHMARK_MAIN();
