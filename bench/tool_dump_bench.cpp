// svtrace's dump path in process: walk a generated trace through both
// libraries, decode every event and print it, with the fast printer and with
// the vsnprintf baseline. Whole-file figures (cat, RSS) are in docs/performance.md.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "tools/generate.hpp"
#include "tools/host.hpp"
#include "tools/printer.hpp"
#include "tools/trace_file.hpp"

namespace {

using namespace svt;

const std::vector<uint8_t>& trace() {
  static const std::vector<uint8_t> bytes = [] {
    trace_writer w;
    generate_trace(w, 200'000, 1);
    return w.bytes();
  }();
  return bytes;
}

std::vector<trace_library*> libraries() {
  static std::vector<std::unique_ptr<trace_library>> owned;
  if (owned.empty()) {
    for (const char* name : {"/libdovovad-core-trace-consume-buffer.so",
                             "/libdovovad-core-chromebook-trace-consume-buffer.so"}) {
      std::string error;
      owned.push_back(load_library(std::string(SVT_LIBRARY_DIR) + name, error));
      if (!owned.back()) throw std::runtime_error(error);
    }
  }
  return {owned[0].get(), owned[1].get()};
}

void dump(benchmark::State& state, bool baseline) {
  const auto& bytes = trace();
  const auto libs = libraries();
  uint64_t events = 0;
  for (auto _ : state) {
    log_sink sink("bench");
    for (auto* l : libs) sink.attach(*l);
    trace_walker walker(bytes, libs, sink);
    std::string out, record;
    out.reserve(1 << 20);
    const sv_event_printer printer = make_printer(record, baseline);
    walk_event ev;
    while (walker.next(ev)) {
      out += "{\"ts\": ";
      out += std::to_string(ev.timestamp);
      void* decoded = walker.decode(ev);
      if (decoded != nullptr) {
        record.clear();
        ev.descriptor->print(decoded, &printer);
        walker.release(ev, decoded);
        out += record;
      }
      out += "}\n";
      if (out.size() > (1 << 20)) out.clear();  // stands in for the write
      ++events;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_DumpFastPrinter(benchmark::State& state) { dump(state, false); }
void BM_DumpBaselinePrinter(benchmark::State& state) { dump(state, true); }
BENCHMARK(BM_DumpFastPrinter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DumpBaselinePrinter)->Unit(benchmark::kMillisecond);

// The walk alone: reader, two iterators in lockstep, no decode or print.
void BM_WalkOnly(benchmark::State& state) {
  const auto& bytes = trace();
  const auto libs = libraries();
  uint64_t events = 0;
  for (auto _ : state) {
    log_sink sink("bench");
    for (auto* l : libs) sink.attach(*l);
    trace_walker walker(bytes, libs, sink);
    walk_event ev;
    while (walker.next(ev)) ++events;
  }
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_WalkOnly)->Unit(benchmark::kMillisecond);

}  // namespace
