// One walked event as a dump line, written in place into a text_sink:
//
//   {"ts": T, "name": N, "data": RECORD}\n
//   {"ts": T, "name": N, "id": I, "size": S, "hex": "..", "error": ".."}\n
//
// A walk of several traces says where each event came from, after its name:
//   {"ts": T, "name": N, "file": F, "data": RECORD}\n
//
// The record is printed by its library straight after the wrapper, into the
// same buffer: no intermediate string, one copy of every byte.
//
// Owns:       the JSON text of each event name it has seen, by name pointer (a
//             name pointer names one fixed text for the whole walk).
// Threads:    one thread at a time; give each walking thread its own.
#pragma once

#include <string>
#include <string_view>

#include "tools/host/host.hpp"
#include "tools/record/printer.hpp"
#include "tools/support/output.hpp"
#include "tools/support/pointer_map.hpp"

namespace svt {

// What stands in for the record of an event that did not decode, as it
// follows the name in a JSON object (a dump line, a timeline instant's args):
//   , "id": I, "size": S, "hex": "..", "error": ".."
// appended to `out`'s text; the payload's hex goes out in blocks, so it may
// be of any size. `error` is one of the walk's plain outcome texts.
void append_undecoded(output& out, const walk_event& event, std::string_view error);

class dump_line_writer {
 public:
  // The name as a JSON value: a string, or null for an unassigned id.
  std::string_view name_json(const char* name);

  // Writes the event's line; the record (if it decodes) goes through `walker`.
  void write(const walk_event& event, trace_walker& walker, text_sink& out) {
    write(event, walker, out, name_json(event.name));
  }
  // The same with the name's JSON text given (a caller that caches names itself).
  void write(const walk_event& event, trace_walker& walker, text_sink& out,
             std::string_view name_json);
  // The same for an event already decoded by the caller (null: it did not
  // decode), so that a walk that decodes once for its filters and its
  // summary is not made to decode again. `file_json`: the trace it came
  // from, as a JSON string; empty for a walk of one trace.
  static void write_decoded(const walk_event& event, const void* decoded, text_sink& out,
                            std::string_view name_json, std::string_view file_json = {});

 private:
  pointer_map<std::string> names_;
  std::string spare_;
};

}  // namespace svt
