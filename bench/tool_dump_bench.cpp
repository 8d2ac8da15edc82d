// svtrace's dump path in process: walk a generated trace through both
// libraries, decode every event and print it. Each variant is one pass
// function (never inlined, so that `valgrind --tool=callgrind
// --toggle-collect='*pass_sink*'` counts exactly one pass of it):
//   pass_sink          the dump line written in place through a text_sink with
//                      compiled formats: wrapper, record and error fields, one copy;
//   pass_fast_printer  the string printer: record text built in a string, then copied;
//   pass_baseline      the same with vsnprintf for every call;
//   pass_calls_only    decode, and print through a callback that only takes its
//                      arguments: the cost of the print interface itself;
//   pass_decode_only   decode and release, no print;
//   pass_walk          the walk alone;
//   BM_DumpParallel/N  the dump lines of pass_sink by walk_parallel with N
//                      workers (wall-clock time: that is what threads buy).
// Whole-file figures (cat, RSS, -j) are in docs/performance.md.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdarg>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/both_libraries.hpp"
#include "tools/host/host.hpp"
#include "tools/input/generate.hpp"
#include "tools/input/trace_file.hpp"
#include "tools/record/printer.hpp"
#include "tools/views/dump_line.hpp"
#include "tools/walk/parallel.hpp"

namespace {

using namespace svt;

constexpr uint64_t kEvents = 200'000;

const std::vector<uint8_t>& trace() {
  static const std::vector<uint8_t> bytes = [] {
    trace_writer w;
    generate_trace(w, kEvents, 1);
    return w.bytes();
  }();
  return bytes;
}

// One walk with its own logger and iterators, as a command makes it.
struct walk {
  explicit walk(const std::vector<trace_library*>& libs) : sink("bench") {
    for (auto* l : libs) sink.attach(*l);
    walker = std::make_unique<trace_walker>(trace(), libs, sink);
  }
  log_sink sink;
  std::unique_ptr<trace_walker> walker;
};

bool discard(void* bytes, const char*, std::size_t size) {
  *static_cast<uint64_t*>(bytes) += size;  // stands in for the write
  return true;
}

[[gnu::noinline]] uint64_t pass_sink(const std::vector<trace_library*>& libs) {
  walk w(libs);
  uint64_t written = 0;
  format_table formats;
  text_block out(128 << 10, &discard, &written);  // handed on every 128 KiB
  out.formats = &formats;
  dump_line_writer lines;
  walk_event ev;
  while (w.walker->next(ev)) lines.write(ev, *w.walker, out);
  out.flush();
  return written;
}

[[gnu::noinline]] uint64_t pass_string(const std::vector<trace_library*>& libs, bool baseline) {
  walk w(libs);
  std::string out, record;
  out.reserve(1 << 20);
  const sv_event_printer printer = make_printer(record, baseline);
  walk_event ev;
  uint64_t written = 0;
  while (w.walker->next(ev)) {
    out += "{\"ts\": ";
    out += std::to_string(ev.timestamp);
    void* decoded = w.walker->decode(ev);
    if (decoded != nullptr) {
      record.clear();
      ev.descriptor->print(decoded, &printer);
      w.walker->release(ev, decoded);
      out += record;
    }
    out += "}\n";
    if (out.size() > (1 << 20)) {  // stands in for the write
      written += out.size();
      out.clear();
    }
  }
  return written + out.size();
}
[[gnu::noinline]] uint64_t pass_fast_printer(const std::vector<trace_library*>& libs) {
  return pass_string(libs, false);
}
[[gnu::noinline]] uint64_t pass_baseline(const std::vector<trace_library*>& libs) {
  return pass_string(libs, true);
}

// Takes its arguments the way every printer must, and does nothing with them.
void take_arguments(void* user_data, const char* format, ...) {
  va_list args;
  va_start(args, format);
  benchmark::DoNotOptimize(args);
  va_end(args);
  ++*static_cast<uint64_t*>(user_data);
  benchmark::DoNotOptimize(format);
}

[[gnu::noinline]] uint64_t pass_calls_only(const std::vector<trace_library*>& libs) {
  walk w(libs);
  uint64_t calls = 0;
  const sv_event_printer printer{&calls, &take_arguments};
  walk_event ev;
  while (w.walker->next(ev)) {
    if (void* decoded = w.walker->decode(ev)) {
      ev.descriptor->print(decoded, &printer);
      w.walker->release(ev, decoded);
    }
  }
  return calls;
}

[[gnu::noinline]] uint64_t pass_decode_only(const std::vector<trace_library*>& libs) {
  walk w(libs);
  uint64_t decoded_events = 0;
  walk_event ev;
  while (w.walker->next(ev)) {
    if (void* decoded = w.walker->decode(ev)) {
      ++decoded_events;
      w.walker->release(ev, decoded);
    }
  }
  return decoded_events;
}

[[gnu::noinline]] uint64_t pass_walk(const std::vector<trace_library*>& libs) {
  walk w(libs);
  uint64_t events = 0;
  walk_event ev;
  while (w.walker->next(ev)) ++events;
  return events;
}

template <uint64_t (*Pass)(const std::vector<trace_library*>&)>
void run(benchmark::State& state) {
  const auto& bytes = trace();
  const auto libs = testing::both_libraries();
  uint64_t result = 0;
  for (auto _ : state) result += Pass(libs);
  benchmark::DoNotOptimize(result);
  const auto events = static_cast<double>(state.iterations() * kEvents);
  state.counters["events/s"] = benchmark::Counter(events, benchmark::Counter::kIsRate);
  state.counters["ns/event"] =
      benchmark::Counter(events * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_DumpSink(benchmark::State& s) { run<pass_sink>(s); }
void BM_DumpFastPrinter(benchmark::State& s) { run<pass_fast_printer>(s); }
void BM_DumpBaselinePrinter(benchmark::State& s) { run<pass_baseline>(s); }
void BM_PrintCallsOnly(benchmark::State& s) { run<pass_calls_only>(s); }
void BM_DecodeOnly(benchmark::State& s) { run<pass_decode_only>(s); }
void BM_WalkOnly(benchmark::State& s) { run<pass_walk>(s); }
BENCHMARK(BM_DumpSink)->Unit(benchmark::kMillisecond);

void BM_DumpParallel(benchmark::State& state) {
  const auto& bytes = trace();
  const auto libs = testing::both_libraries();
  parallel_options options;
  options.workers = static_cast<unsigned>(state.range(0));
  uint64_t written = 0;
  const auto process_cpu = [] {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
  };
  const double cpu_before = process_cpu();
  for (auto _ : state) {
    const parallel_result r = walk_parallel(
        bytes, libs, options,
        [] {
          auto lines = std::make_shared<dump_line_writer>();
          return render_each([lines](const walk_event& ev, trace_walker& walker, render_block& out) {
            lines->write(ev, walker, out);
          });
        },
        [&](rendered_chunk& chunk) {
          written += chunk.text().size();  // stands in for the write
          return true;
        });
    if (r.failure || r.error) state.SkipWithError("walk failed");
  }
  // All threads' CPU time: what the split, the copies and the hand-over add.
  state.counters["cpu_ms/pass"] =
      (process_cpu() - cpu_before) * 1e3 / static_cast<double>(state.iterations());
  benchmark::DoNotOptimize(written);
  const auto events = static_cast<double>(state.iterations() * kEvents);
  state.counters["events/s"] = benchmark::Counter(events, benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DumpParallel)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DumpFastPrinter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DumpBaselinePrinter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrintCallsOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalkOnly)->Unit(benchmark::kMillisecond);

}  // namespace
