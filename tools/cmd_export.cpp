// svtrace export --chrome: trace-event JSON for timeline viewers, laid out by
// the timeline table (tools/timeline.hpp).
#include "tools/cli.hpp"
#include "tools/printer.hpp"
#include "tools/timeline.hpp"
#include "tools/walk.hpp"

namespace svt {

namespace {

// Exports the selected events as trace-event JSON through a chrome_exporter, set up from
// --time-unit, --absolute and --max-open-spans. When the walk runs in parallel, export_body
// workers decode each event, copy its fields into a per-chunk shipped_chunk and print its record
// into the chunk's block. export_in_parallel then rebuilds those fields from offsets on the
// calling thread and feeds the exporter in trace order. Otherwise a single loop prints each event
// and adds it directly. The layout of an event depends on the events before it, so each event
// reaches the exporter in trace order.
constexpr option_def kExportOptions[] = {
    {"chrome", 0, nullptr, "trace-event JSON, as timeline viewers read it (required)"},
    {"time-unit", 0, "UNIT", "unit of the trace's timestamps: ns (default), us, ms, s", false,
     "ns|us|ms|s"},
    {"absolute", 0, nullptr, "timestamps as the trace has them, not relative to the first event"},
    {"max-open-spans", 0, "N",
     "spans held open at once before the oldest is written as a start without an end "
     "(default 100000)"},
};

// What a worker hands over of each selected event: everything the timeline
// needs that does not depend on the events before it. The record's text lies
// in the chunk's block, its fields' texts in `paths`.
struct shipped_event {
  // Copied by value; its name and iterator belong to the worker, and the consumer replaces them
  // before handing the event on.
  walk_event event;         // `name` is the worker's; the consumer swaps in its own
  // The consumer maps this to its own name_info through w.name_for.
  const name_info* name = nullptr;  // the worker's
  // Byte offsets of the printed record in the chunk's text; they are set only when the event has
  // fields, and otherwise stay 0 and 0.
  std::size_t data_begin = 0, data_size = 0;
  // A slice of shipped_chunk::fields: the index of the first field and the number of fields.
  uint32_t fields_begin = 0, fields_count = 0;
  decode_outcome outcome = decode_outcome::decoded;
  // When has_fields is false there was no capture, and the consumer passes the outcome text
  // instead of a record.
  bool has_fields = false, fields_ok = true;
};
struct shipped_field {
  // Offsets into shipped_chunk::paths, where the path and the column are stored back to back.
  // Example: path "a.b" appended at offset 10 takes bytes 10..12, so column_begin is 13.
  uint32_t path_begin, path_size, column_begin, column_size;
  int32_t index;
  field_value value;
};
// Offsets rather than views are kept because `paths` grows by appending, which can move its bytes
// while the chunk is still being filled.
struct shipped_chunk {
  std::vector<shipped_event> events;
  std::vector<shipped_field> fields;
  std::string paths;
};

// A worker: decodes, captures the fields and prints the record of each event.
class export_body final : public chunk_body {
 public:
  void begin(render_block& out) override {
    // A block that returns with state from an earlier chunk keeps its shipped_chunk; the clears
    // below empty it but keep its capacity.
    if (!out.state.has_value()) out.state = shipped_chunk{};
    chunk_ = std::any_cast<shipped_chunk>(&out.state);
    chunk_->events.clear();
    chunk_->fields.clear();
    chunk_->paths.clear();
  }
  void event(walk_view& v, render_block& out) override {
    shipped_event& e = chunk_->events.emplace_back();
    e.event = v.event();
    e.name = &v.name();
    const field_capture* fields = v.fields();
    e.outcome = v.outcome();
    if (fields != nullptr) {
      e.has_fields = true;
      e.fields_ok = fields->ok();
      e.fields_begin = static_cast<uint32_t>(chunk_->fields.size());
      e.fields_count = static_cast<uint32_t>(fields->fields().size());
      for (const field& f : fields->fields()) {
        const auto at = static_cast<uint32_t>(chunk_->paths.size());
        chunk_->paths.append(f.path).append(f.column);
        chunk_->fields.push_back(shipped_field{at, static_cast<uint32_t>(f.path.size()),
                                               static_cast<uint32_t>(at + f.path.size()),
                                               static_cast<uint32_t>(f.column.size()), f.index, f.value});
      }
      // The block's size is measured before and after printing, so data_begin and data_size
      // bracket exactly this event's record.
      e.data_begin = out.size();
      v.print(make_printer(out));
      e.data_size = out.size() - e.data_begin;
    }
  }

 private:
  shipped_chunk* chunk_ = nullptr;
};

// The timeline from every core: workers do the decoding and printing, this
// thread lays the events out in trace order.
void export_in_parallel(walk& w, output& out, chrome_exporter& exporter) {
  // Reused for every event; each adopt points it at one event's slice of `fields`.
  field_capture adopted;
  std::vector<field> fields;
  w.for_each_chunk(
      &out, [] { return std::make_unique<export_body>(); },
      [&](rendered_chunk& chunk) {
        const auto& shipped = std::any_cast<const shipped_chunk&>(chunk.block->state);
        const std::string_view text = chunk.text(), paths = shipped.paths;
        // The string views point into shipped.paths, which stays alive while this chunk is
        // handled.
        fields.clear();  // all of the chunk's, their texts in place
        for (const shipped_field& f : shipped.fields) {
          field& g = fields.emplace_back();
          g.path = paths.substr(f.path_begin, f.path_size);
          g.column = paths.substr(f.column_begin, f.column_size);
          g.index = f.index;
          g.value = f.value;
        }
        for (const shipped_event& e : shipped.events) {
          chunk.say_through(e.event.offset);  // the libraries' lines come where they would
          walk_event ev = e.event;
          const name_info& name = w.name_for(*e.name);
          // A name the consumer does not know becomes a null name.
          ev.name = name.known ? name.text.c_str() : nullptr;
          ev.iterator = nullptr;  // the worker's, gone
          if (!e.has_fields) {
            exporter.add(ev, nullptr, {}, outcome_text(e.outcome));
          } else {
            // adopted refers to a slice of `fields`, which the next chunk clears and refills.
            adopted.adopt(std::span(fields).subspan(e.fields_begin, e.fields_count), e.fields_ok);
            exporter.add(ev, &adopted, text.substr(e.data_begin, e.data_size));
          }
          // Once the output cannot be flushed, the remaining events of this chunk are skipped and
          // false goes back to for_each_chunk.
          if (!out.maybe_flush()) return false;
        }
        return true;
      });
}

// Every option is checked before w.open, so a usage error is raised before the trace is touched.
int run(const parsed_args& args) {
  if (!args.has("chrome")) throw usage_error{"export needs a format: --chrome"};
  walk w(walk_options::from(args));
  chrome_options options;
  // Without --time-unit, timestamps are taken as nanoseconds.
  options.ns_per_unit =
      time_unit_value(args.last("time-unit") ? *args.last("time-unit") : "ns", "--time-unit");
  options.absolute = args.has("absolute");
  if (const auto* n = args.last("max-open-spans")) {
    options.timeline.max_open_spans = unsigned_value(*n, "--max-open-spans");
    // Zero is refused; any positive count is used as given.
    if (options.timeline.max_open_spans == 0) throw usage_error{"--max-open-spans must be at least 1"};
  }
  options.source = w.options().trace;
  // Timeline warnings go to stderr through report, with a "warning: " prefix.
  options.timeline.warn = [](const std::string& text) { report("warning: " + text); };
  if (int code = w.open(); code != kOk) return code;
  output out;
  if (int code = w.open_output(out); code != kOk) return code;
  chrome_exporter exporter(out, options);
  if (w.parallel()) {
    export_in_parallel(w, out, exporter);
  } else {
    // The record buffer is shared by every event and cleared each time, so an event without fields
    // passes an empty record.
    std::string record;
    const sv_event_printer printer = make_printer(record);
    w.for_each(&out, [&] {
      const field_capture* fields = w.fields();
      record.clear();
      if (fields != nullptr) w.print(printer);
      // With fields, the exporter gets the printed record and an empty outcome; without fields, it
      // gets an empty record and the outcome text.
      exporter.add(w.event(), fields, record,
                   fields ? std::string_view{} : std::string_view(outcome_text(w.outcome())));
    });
  }
  // exporter.finish runs after the last event and before finish_output produces the exit code.
  exporter.finish();
  return finish_output(out, w);
}

}  // namespace

extern const command_def export_command{
    "export", "--chrome TRACE", "trace-event JSON for timeline viewers (--chrome)",
    "Writes the selected events as trace-event JSON, the format of common timeline viewers. "
    "What each event means on the timeline comes from one table (docs/timeline.md): pipeline "
    "modules holding inputs and outputs, frames in the pipeline and on their way to the sink, "
    "controller and stream states and buffering windows become spans on one thread per entity "
    "and span kind; byte counts, buffer and queue levels and rates become counters; everything "
    "else an instant with its decoded record. A start without an end, or an end without a start, "
    "is an instant that says so. One process per event group. Timestamps are microseconds since "
    "the first event unless --absolute.",
    {groups::output, groups::filters, groups::decoding, groups::threads, groups::libraries,
     {"format", kExportOptions}},
    &run};

}  // namespace svt
