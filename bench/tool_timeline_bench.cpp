// svtrace's export --chrome and report paths in process: walk a generated
// trace through both libraries, capture each record's fields (and, for the
// export with --args full, print its text) and feed the timeline exporter or
// the report builder. Whole-tool figures at 1, 4 and 12 M events: bench/command_rates.sh.
#include <benchmark/benchmark.h>

#include <memory>
#include <unordered_map>
#include <string>
#include <vector>

#include "tests/support/both_libraries.hpp"
#include "tools/host/host.hpp"
#include "tools/input/generate.hpp"
#include "tools/input/trace_file.hpp"
#include "tools/record/printer.hpp"
#include "tools/record/record_fields.hpp"
#include "tools/views/report.hpp"
#include "tools/views/trace_event_writer.hpp"
#include "tools/walk/walk.hpp"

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

// Event names as the walk interns them; within one walker a name pointer
// stands for one text.
class names {
 public:
  name_info& of(const char* name) {
    std::unique_ptr<name_info>& info = by_pointer_[name];
    if (!info) {
      info = std::make_unique<name_info>();
      info->known = name != nullptr;
      info->text = name != nullptr ? name : "";
    }
    return *info;
  }

 private:
  std::unordered_map<const char*, std::unique_ptr<name_info>> by_pointer_;
};

// Walks the trace once, handing each event with its name, its fields (when
// `wanted` says so) and text to `add`.
// With `render`, a captured record's text is made from its fields, as the
// export does, instead of printed.
template <class Wanted, class Add>
uint64_t walk(bool with_text, Wanted&& wanted, Add&& add, bool render = false) {
  names interned;
  const auto libs = testing::both_libraries();
  log_sink sink("bench", true);
  for (auto* l : libs) sink.attach(*l);
  trace_walker walker(trace(), libs, sink);
  field_capture capture;
  std::string text;
  const sv_event_printer printer = make_printer(text);
  text_block rendered;
  walk_event ev;
  uint64_t events = 0;
  while (walker.next(ev)) {
    void* record = walker.decode(ev);
    text.clear();
    capture.clear();
    const bool capture_it = record != nullptr && wanted(ev.name);
    if (capture_it) ev.descriptor->print(record, &capture.printer());
    if (record != nullptr && with_text) {
      rendered.clear();
      if (render && capture_it && capture.render(rendered)) {
        text.assign(rendered.view());
      } else {
        ev.descriptor->print(record, &printer);
      }
    }
    add(interned.of(ev.name), ev, capture_it ? &capture : nullptr, record ? "" : "decode failed", text);
    walker.release(ev, record);
    ++events;
  }
  return events;
}

void BM_ExportChrome(benchmark::State& state) {
  uint64_t events = 0;
  for (auto _ : state) {
    output out;
    std::string error;
    if (!out.open("/dev/null", error)) throw std::runtime_error(error);
    chrome_exporter exporter(out, chrome_options{});
    const auto all = [](const char*) { return true; };
    events += walk(true, all, [&](name_info& name, const walk_event& ev, const field_capture* f, const char* error,
                                  const std::string& text) {
      exporter.add(name, ev, f, text, error);
      out.maybe_flush();
    });
    exporter.finish();
    out.flush();
  }
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * trace().size()));
}
BENCHMARK(BM_ExportChrome)->Unit(benchmark::kMillisecond);

// The export's default: lean args; the records of the events the timeline
// reads are made from their fields, the others printed.
void BM_ExportChromeLean(benchmark::State& state) {
  uint64_t events = 0;
  for (auto _ : state) {
    output out;
    std::string error;
    if (!out.open("/dev/null", error)) throw std::runtime_error(error);
    chrome_options options;
    options.lean_args = true;
    chrome_exporter exporter(out, options);
    const auto wanted = [](const char* name) { return name != nullptr && timeline_reads_fields(name, true); };
    events += walk(
        true, wanted,
        [&](name_info& name, const walk_event& ev, const field_capture* f, const char* error,
            const std::string& text) {
          exporter.add(name, ev, f, text, error);
          out.maybe_flush();
        },
        true);
    exporter.finish();
    out.flush();
  }
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * trace().size()));
}
BENCHMARK(BM_ExportChromeLean)->Unit(benchmark::kMillisecond);

void BM_Report(benchmark::State& state) {
  uint64_t events = 0;
  for (auto _ : state) {
    report_builder builder(report_options{});
    const auto wanted = [&](const char* name) { return builder.needs_fields(name); };
    events += walk(false, wanted, [&](name_info& name, const walk_event& ev, const field_capture* f,
                                      const char* error, const std::string&) { builder.add(name, ev, f, error); });
    builder.finish();
    benchmark::DoNotOptimize(builder.html());
  }
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * trace().size()));
}
BENCHMARK(BM_Report)->Unit(benchmark::kMillisecond);

// The same walk with field capture only: what the engines add is the rest.
void BM_WalkAndCapture(benchmark::State& state) {
  uint64_t events = 0;
  for (auto _ : state) {
    events += walk(false, [](const char*) { return true; },
                   [](name_info&, const walk_event&, const field_capture*, const char*, const std::string&) {});
  }
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WalkAndCapture)->Unit(benchmark::kMillisecond);

}  // namespace
