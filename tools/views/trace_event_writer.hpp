// The trace-event writer: the timeline (tools/views/timeline.hpp) as
// trace-event JSON, the format common timeline viewers import.
//
//   {"displayTimeUnit": "ns",
//   "traceEvents": [
//   {"name": "process_name", "ph": "M", ...},
//   {"name": "output held", "cat": "pipeline", "ph": "X", "ts": 0, "dur": 2.5, ...},
//   ...
//   ],
//   "otherData": {...}}
//
// displayTimeUnit comes first: viewers honour it only near the start.
// That is the layout of full args; lean args write the same pieces compact
// ({"name":"output held","ph":"X",...}), one a line, without "cat", an
// instant's "s" and a counter's "tid" (the process, the format's default and
// the viewers' counter tracks by process and name say them), and times
// without their fraction's trailing zeros.
//
// Each piece is written as the mapper hands it out, straight into the
// output's text: metadata before a thread's first use, spans when they end.
// Times are exact decimal microseconds (append_microseconds).
//
// Owns:    the mapper; the output is the caller's, which flushes it
//          (maybe_flush after add) and reports write errors.
// Threads: one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tools/support/output.hpp"
#include "tools/views/timeline.hpp"

namespace svt {

struct chrome_options {
  uint64_t ns_per_unit = 1;   // of the trace's timestamps
  bool absolute = false;      // false: microseconds since the first event
  std::string source;         // the trace's path, for otherData
  // Lean args: a span's begin and end carry only the fields that identify
  // it: its entity keys and rule field, and the fields both its records have
  // with different values; instants leave out the event name their name and
  // process spell and carry their record as their args; spans leave out the
  // entity and kind their name or thread's name says, the keys the thread's
  // name spells, a record's event where the rules give its side one event,
  // and records and args left with nothing; the layout is compact. False:
  // every span carries both records whole, in the spaced layout, as before.
  bool lean_args = false;
  timeline_options timeline;
};

// Writes trace-event JSON ({"displayTimeUnit": "ns", "traceEvents": [...], ...}) to `out`.
class chrome_exporter {
 public:
  chrome_exporter(output& out, chrome_options options);
  ~chrome_exporter();
  chrome_exporter(const chrome_exporter&) = delete;
  chrome_exporter& operator=(const chrome_exporter&) = delete;

  // As timeline_mapper::add: `name` is the walk's for `ev`.
  void add(name_info& name, const walk_event& ev, const field_capture* fields, std::string_view data,
           std::string_view decode_error = {}, record_text form = record_text::printed);
  // For a walk on several threads (walk::decoded_options::make_tally and
  // take_tally): what the timeline rules read of each record, and with lean
  // args its leaves, are taken on the thread that decodes it, and add()
  // hands them to the mapper, which then reads no field here
  // (decoded_options::ship_fields may be false). Safe to call on any thread.
  std::unique_ptr<walk::event_tally> make_tally() const;
  // Before the chunk's events reach add(); the tally must outlive them.
  void take_tally(const walk::event_tally& tally);
  // As timeline_mapper::set_file: several traces, each with processes of its own.
  void set_file(uint32_t file, std::string label, bool own_processes);
  // Ends the document. Call once, after the last add().
  void finish();
  const timeline_counts& counts() const;

 private:
  class writer;
  class readings_tally;
  const bool lean_args_;
  std::unique_ptr<writer> writer_;
  std::unique_ptr<timeline_mapper> mapper_;
  const readings_tally* tally_ = nullptr;        // of the chunk being added
  std::size_t next_reading_ = 0;                 // its event being added
  record_leaves leaves_;                         // that event's, from the tally
};

// A record's JSON text (as its library prints it) with only the leaves
// `keep` takes (all when null), nested as the record nests them: keeping
// "module.module_index" of {"module": {"pipeline_ptr": 7, "module_index": 3}}
// gives {"module": {"module_index": 3}}. `path` as field_capture spells it.
void append_nested_record(std::string& out, std::string_view record,
                          const std::function<bool(std::string_view path, std::string_view value)>& keep = {});

// Appends JSON text without the whitespace between its tokens, strings as
// they stand: {"a": 1, "b": [2, 3]} becomes {"a":1,"b":[2,3]}. For a record
// that lean args write whole.
void append_compact_json(std::string& out, std::string_view text);

}  // namespace svt
