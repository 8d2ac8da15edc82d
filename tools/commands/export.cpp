// svtrace export --chrome: trace-event JSON for timeline viewers, laid out by
// the timeline rules (tools/views/timeline_rules.hpp).
#include "tools/commands/cli.hpp"
#include "tools/commands/engine_options.hpp"
#include "tools/record/printer.hpp"
#include "tools/views/trace_event_writer.hpp"
#include "tools/walk/walk.hpp"

namespace svt {

namespace {

constexpr option_def kExportOptions[] = {
    {"chrome", 0, nullptr, "trace-event JSON, as timeline viewers read it (required)"},
    {"time-unit", 0, "UNIT", "unit of the trace's timestamps: ns (default), us, ms, s", false,
     "ns|us|ms|s"},
    {"absolute", 0, nullptr, "timestamps as the trace has them, not relative to the first event"},
    {"max-open-spans", 0, "N",
     "spans held open at once before the oldest is written as a start without an end "
     "(default 100000)"},
    {"merge-processes", 0, nullptr, "several traces: one process per event group for all of them, "
                                    "instead of one per trace and group"},
    {"args", 0, "WHAT",
     "what spans carry of their records: lean (default: the fields that identify the span and those "
     "that differ between its start and end, in a compact layout without what process and thread "
     "names say) or full (both records whole, as printed, every piece with its category)",
     false, "lean|full"},
};

int run(const parsed_args& args) {
  if (!args.has("chrome")) throw usage_error{"export needs a format: --chrome"};
  walk w(walk_options_of(args));
  chrome_options options;
  options.ns_per_unit =
      time_unit_value(args.last("time-unit") ? *args.last("time-unit") : "ns", "--time-unit");
  options.absolute = args.has("absolute");
  if (const auto* n = args.last("max-open-spans")) {
    options.timeline.max_open_spans = unsigned_value(*n, "--max-open-spans");
    if (options.timeline.max_open_spans == 0) throw usage_error{"--max-open-spans must be at least 1"};
  }
  const std::string args_mode = args.last("args") ? *args.last("args") : "lean";
  if (args_mode != "lean" && args_mode != "full")
    throw usage_error{"--args must be lean or full, not '" + args_mode + "'"};
  options.lean_args = args_mode == "lean";
  options.source = w.options().trace;
  options.timeline.warn = [](const std::string& text) { report("warning: " + text); };
  const std::optional<value_names> names = names_of(args);
  options.timeline.names = names ? &*names : nullptr;
  output out;
  if (int code = w.open(out); code != kOk) return code;
  chrome_exporter exporter(out, options);
  walk::decoded_options decoding;
  decoding.text = true;  // every decoded event's record goes into its args, from its fields where captured
  decoding.compact = options.lean_args;  // lean args write records compact: rendered so, not copied so
  // Lean spans show a few of their records' values: on one thread the
  // exporter renders each record only as far as a piece shows it.
  decoding.text_later = options.lean_args;
  decoding.wants_fields = [](const char* name) { return name != nullptr && timeline_reads_fields(name, true); };
  // On several threads the rules' readings are taken where records are
  // decoded, and the fields stay there: this thread lays out the pieces
  // from the readings and the records' texts.
  decoding.make_tally = [&exporter] { return exporter.make_tally(); };
  decoding.take_tally = [&exporter](walk::event_tally& tally) { exporter.take_tally(tally); };
  decoding.ship_fields = false;
  const auto& traces = w.options().more_traces;
  const bool own_processes = !args.has("merge-processes");
  w.for_each_decoded(&out, decoding, [&](const walk::decoded_event& e) {
    if (!traces.empty()) {  // a merged walk is serial: the walk knows each event's trace
      const std::size_t file = w.trace_index();
      exporter.set_file(static_cast<uint32_t>(file + 1), file == 0 ? w.options().trace : traces[file - 1],
                        own_processes);
    }
    if (e.outcome == decode_outcome::decoded) {
      exporter.add(*e.name, *e.event, e.fields, e.text, {},
                   e.text_later ? record_text::later : e.compact ? record_text::compact : record_text::printed);
    } else {
      exporter.add(*e.name, *e.event, nullptr, {}, outcome_text(e.outcome));
    }
  });
  exporter.finish();
  return finish_output(out, w);
}

}  // namespace

extern const command_def export_command{
    "export", "--chrome TRACE...", "trace-event JSON for timeline viewers (--chrome)",
    "Writes the selected events as trace-event JSON, the format of common timeline viewers. "
    "What each event means on the timeline comes from one table (docs/timeline.md): pipeline "
    "modules holding inputs and outputs, frames in the pipeline and on their way to the sink, "
    "controller and stream states and buffering windows become spans on one thread per entity "
    "and span kind; byte counts, buffer and queue levels and rates become counters; everything "
    "else an instant with its decoded record. A span's args carry the fields that identify it (its "
    "entity's keys, and the fields whose values differ between its start and end), in a compact "
    "layout that leaves out what the process and thread names and the rules table say (a key the "
    "thread's name spells, an event that is the only one its span kind has there); --args full "
    "gives both records whole and every piece's category instead. A start without an end, or an end without a start, "
    "is an instant that says so. One process per event group (and per trace, of several). Timestamps are microseconds since "
    "the first event unless --absolute.",
    {groups::output, groups::filters, groups::decoding, groups::threads, groups::input,
     groups::traces, groups::follow, groups::libraries, groups::names,
     {"format", kExportOptions}},
    &run};

}  // namespace svt
