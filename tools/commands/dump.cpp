// svtrace dump: every selected event as one line of JSON.
#include <new>

#include "tools/commands/cli.hpp"
#include "tools/commands/engine_options.hpp"
#include "tools/record/printer.hpp"
#include "tools/support/json_text.hpp"
#include "tools/views/dump_line.hpp"
#include "tools/walk/walk.hpp"

namespace svt {

namespace {

constexpr option_def kDumpOptions[] = {
    {"baseline-printer", 0, nullptr, "format every value with vsnprintf (the measured reference)", true},
};

// The reference path: every value through vsnprintf, the record built in a
// string and copied into the line.
void dump_with_baseline(walk& w, output& out) {
  std::string record;
  const sv_event_printer printer = make_printer(record, true);
  w.for_each(&out, [&] {
    const walk_event& ev = w.event();
    std::string& line = out.text();
    line += "{\"ts\": ";
    append_number(line, ev.timestamp);
    line += ", \"name\": ";
    line += w.name().json();
    if (w.trace_count() > 1) {
      line += ", \"file\": ";
      line += w.trace_json();
    }
    record.clear();
    if (w.print(printer)) {
      line += ", \"data\": ";
      line += record;
    } else {
      append_undecoded(out, ev, outcome_text(w.outcome()));
    }
    out.text() += "}\n";
  });
}

// Each line is written in place into one block: the wrapper, then the record
// printed by its library straight after it, each format recognised once. Full
// blocks go to write(2) as they stand.
void dump_in_place(walk& w, output& out) {
  format_table formats;
  text_block block(
      std::size_t{256} << 10,
      [](void* o, const char* data, std::size_t size) { return static_cast<output*>(o)->write(data, size); },
      &out);
  block.formats = &formats;
  const bool several = w.trace_count() > 1;
  const bool following = w.options().follow.enabled;
  w.for_each(&out, [&] {
    dump_line_writer::write_decoded(w.event(), w.record(), block, w.name().json(),
                                    several ? std::string_view(w.trace_json()) : std::string_view());
    // A block that could not grow dropped text: that is running out of memory.
    if (block.failed() && !out.failed()) throw std::bad_alloc();
    if (following) {  // the event is seen as it arrives, not when a block fills
      block.flush();
      out.flush();
    }
  });
  block.flush();
}

// The same lines from every core: each worker writes whole chunks of lines,
// which go out in trace order.
void dump_in_parallel(walk& w, output& out) {
  w.for_each_chunk(
      &out,
      [] {
        return body_of([](walk_view& v, render_block& block) {
          dump_line_writer::write_decoded(v.event(), v.record(), block, v.name().json());
        });
      },
      [&](rendered_chunk& chunk) {
        const std::string_view text = chunk.text();
        return out.write(text.data(), text.size());
      },
      true);
}

int run(const parsed_args& args) {
  walk w(walk_options_of(args));
  output out;
  if (int code = w.open(out); code != kOk) return code;
  if (args.has("baseline-printer")) {
    dump_with_baseline(w, out);
  } else if (w.parallel()) {
    dump_in_parallel(w, out);
  } else {
    dump_in_place(w, out);
  }
  return finish_output(out, w);
}

}  // namespace

extern const command_def dump_command{
    "dump", "TRACE...", "one JSON object per event (JSON Lines)",
    "Prints every selected event as one line {\"ts\": T, \"name\": N, \"data\": RECORD}, where RECORD "
    "is the library's decoded record. An event that does not decode is still printed, as {\"ts\", "
    "\"name\" (null for an id never assigned), \"id\", \"size\", \"hex\", \"error\"} with error "
    "\"unknown id\", \"no descriptor\" or \"decode failed\", and a summary line on standard error "
    "counts them. Several traces are merged into one timeline by timestamp, and each line then "
    "says which trace it came from (\"file\", after the name).",
    {groups::output, groups::filters, groups::decoding, groups::threads, groups::input,
     groups::traces, groups::follow, groups::libraries,
     {"developer", kDumpOptions}},
    &run};

}  // namespace svt
