// svtrace's dump path in process: walk a generated trace through both
// libraries, decode every event and print it, with the fast printer and with
// the vsnprintf baseline. Whole-file figures (cat, RSS) are in docs/performance.md.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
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

// The same trace as a file, for the streaming reader (read(2) through its window).
const std::string& trace_file() {
  static const std::string path = [] {
    std::string p = "/tmp/tool_dump_bench_" + std::to_string(::getpid()) + ".svt";
    std::FILE* f = std::fopen(p.c_str(), "wb");
    std::fwrite(trace().data(), 1, trace().size(), f);
    std::fclose(f);
    std::atexit([] { std::remove(trace_file().c_str()); });
    return p;
  }();
  return path;
}

void dump(benchmark::State& state, bool baseline, bool from_file = false) {
  const auto& bytes = trace();
  const auto libs = libraries();
  uint64_t events = 0;
  for (auto _ : state) {
    log_sink sink("bench");
    for (auto* l : libs) sink.attach(*l);
    trace_stream stream;
    if (from_file && stream.open(trace_file())) throw std::runtime_error("cannot open the trace");
    std::unique_ptr<trace_walker> owned = from_file
        ? std::make_unique<trace_walker>(stream, libs, sink)
        : std::make_unique<trace_walker>(bytes, libs, sink);
    trace_walker& walker = *owned;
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
void BM_DumpFastPrinterFromFile(benchmark::State& state) { dump(state, false, true); }
BENCHMARK(BM_DumpFastPrinter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DumpBaselinePrinter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DumpFastPrinterFromFile)->Unit(benchmark::kMillisecond);

// The walk alone: reader, two iterators in lockstep, no decode or print; over
// the bytes in memory, or read from the file through the streaming reader.
void walk_only(benchmark::State& state, bool from_file) {
  const auto& bytes = trace();
  const auto libs = libraries();
  uint64_t events = 0;
  for (auto _ : state) {
    log_sink sink("bench");
    for (auto* l : libs) sink.attach(*l);
    trace_stream stream;
    if (from_file && stream.open(trace_file())) throw std::runtime_error("cannot open the trace");
    std::unique_ptr<trace_walker> walker = from_file
        ? std::make_unique<trace_walker>(stream, libs, sink)
        : std::make_unique<trace_walker>(bytes, libs, sink);
    walk_event ev;
    while (walker->next(ev)) ++events;
  }
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
void BM_WalkOnly(benchmark::State& state) { walk_only(state, false); }
void BM_WalkOnlyFromFile(benchmark::State& state) { walk_only(state, true); }
BENCHMARK(BM_WalkOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalkOnlyFromFile)->Unit(benchmark::kMillisecond);

}  // namespace
