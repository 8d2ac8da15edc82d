// svtrace generate in process: the simulated session of each scenario and the
// uniform mix, written into memory (the command writes the same bytes to a
// file). Items/s is events/s. Whole-command figures: docs/performance.md.
#include <benchmark/benchmark.h>

#include <vector>

#include "tools/input/generate.hpp"
#include "tools/input/simulate.hpp"
#include "tools/input/trace_file.hpp"

namespace {

using namespace svt;

constexpr uint64_t kEvents = 1'000'000;

void BM_Simulate(benchmark::State& state) {
  simulation_options o;
  o.kind = static_cast<scenario>(state.range(0));
  o.max_events = kEvents;
  uint64_t bytes = 0;
  for (auto _ : state) {
    trace_writer w;
    simulate_trace(w, o);
    bytes = w.bytes().size();
    benchmark::DoNotOptimize(w.bytes().data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEvents));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetLabel(std::string(scenario_name(o.kind)));
}
BENCHMARK(BM_Simulate)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_UniformMix(benchmark::State& state) {
  uint64_t bytes = 0;
  for (auto _ : state) {
    trace_writer w;
    generate_trace(w, kEvents, 7);
    bytes = w.bytes().size();
    benchmark::DoNotOptimize(w.bytes().data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEvents));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_UniformMix)->Unit(benchmark::kMillisecond);

}  // namespace
