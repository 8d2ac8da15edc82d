// svtrace's --where and load paths in process, through the same walk the
// commands use: 200,000 generated events from a file in the temporary folder.
//   BM_Dump                 every event decoded and printed (the yardstick)
//   BM_WhereNothing/...     a predicate no event satisfies
//   BM_WhereOnePercent/...  a predicate about 1 % of the events satisfy, printed
//   BM_Load                 into a new SQLite database on disk (built aside, renamed)
// Whole-tool figures (1 M events, database size, peak RSS) are in docs/performance.md.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tools/commands/engine_options.hpp"
#include "tools/input/generate.hpp"
#include "tools/record/printer.hpp"
#include "tools/sql/schema.hpp"
#include "tools/sql/sqlite_sink.hpp"
#include "tools/sql/table_load.hpp"
#include "tools/walk/walk.hpp"

namespace {

using namespace svt;

constexpr uint64_t kEvents = 200'000;
bool g_trace_made = false;

const std::string& trace_path() {
  static const std::string path = [] {
    g_trace_made = true;
    const std::string p = std::filesystem::temp_directory_path() /
                          ("svt_sql_bench_" + std::to_string(::getpid()) + ".svt");
    trace_writer w;
    generate_trace(w, kEvents, 7);
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(w.bytes().data()),
               static_cast<std::streamsize>(w.bytes().size()));
    return p;
  }();
  return path;
}

walk_options options(const std::string& where) {
  parsed_args args;
  if (!where.empty()) args.add("where", where);
  walk_options o;
  o.trace = trace_path();
  o.libraries = {SVT_CORE_LIBRARY, SVT_MODULE_LIBRARY};
  o.progress = false;
  o.filter = filter_of(args);
  return o;
}

// Walks with `where`, printing what is selected as dump does; returns the
// number of events printed.
uint64_t dump(const std::string& where) {
  walk w(options(where));
  if (w.open() != kOk) throw std::runtime_error("cannot open the trace");
  std::string out, record;
  out.reserve(1 << 20);
  const sv_event_printer printer = make_printer(record);
  uint64_t printed = 0;
  while (w.next()) {
    out += "{\"ts\": ";
    out += std::to_string(w.event().timestamp);
    record.clear();
    if (w.print(printer)) out += record;
    out += "}\n";
    if (out.size() > (1 << 20)) out.clear();  // stands in for the write
    ++printed;
  }
  w.finish();
  benchmark::DoNotOptimize(out.data());
  return printed;
}

void run_dump(benchmark::State& state, const std::string& where) {
  uint64_t printed = 0;
  for (auto _ : state) printed = dump(where);
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(kEvents * state.iterations()),
                                                  benchmark::Counter::kIsRate);
  state.counters["selected%"] = 100.0 * static_cast<double>(printed) / kEvents;
}

void BM_Dump(benchmark::State& state) { run_dump(state, ""); }
BENCHMARK(BM_Dump)->Unit(benchmark::kMillisecond);

// Fields of about two thirds of the event types, in no event equal to 7.
void BM_WhereNothing_Streams(benchmark::State& state) { run_dump(state, "stream_index == 7"); }
// One field of one event type.
void BM_WhereNothing_Frames(benchmark::State& state) { run_dump(state, "frames.count > 100"); }
BENCHMARK(BM_WhereNothing_Streams)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WhereNothing_Frames)->Unit(benchmark::kMillisecond);

void BM_WhereOnePercent_Sockets(benchmark::State& state) {
  run_dump(state, "transferred_bytes > 30000");
}
void BM_WhereOnePercent_Streams(benchmark::State& state) {
  run_dump(state, "stream_index == 1 && (payload_size > 20000 || result < 0)");
}
BENCHMARK(BM_WhereOnePercent_Sockets)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WhereOnePercent_Streams)->Unit(benchmark::kMillisecond);

void BM_Load(benchmark::State& state) {
  const std::string db = trace_path() + ".db";
  std::string error;
  const std::vector<event_shape> shapes =
      library_shapes({SVT_CORE_LIBRARY, SVT_MODULE_LIBRARY}, error);
  uint64_t size = 0;
  for (auto _ : state) {
    std::filesystem::remove(db);
    sqlite_loader loader(shapes);
    walk w(options(""));
    if (!loader.open(db, error) || w.open() != kOk) throw std::runtime_error(error);
    if (!load_trace(w, loader, nullptr, error) || !loader.finish(error))
      throw std::runtime_error(error);
    w.finish();
    size = std::filesystem::file_size(db);
  }
  std::filesystem::remove(db);
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(kEvents * state.iterations()),
                                                  benchmark::Counter::kIsRate);
  state.counters["db bytes/event"] = static_cast<double>(size) / kEvents;
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);

struct cleanup {
  ~cleanup() {
    if (g_trace_made) std::filesystem::remove(trace_path());
  }
} remove_trace;

}  // namespace
