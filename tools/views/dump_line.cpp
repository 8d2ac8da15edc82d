/*
 * Writes one walked event as a single JSON line straight into a text_sink, caching each event
 * name's JSON text by its name pointer so every name is encoded once per writer. write() decodes
 * through the walker, hands the result to write_decoded(), and releases it only after the line is
 * written, because the record's printer reads the decoded data. write_decoded() reserves room once
 * for the fixed wrapper, then writes the timestamp, name and optional file directly at the sink's
 * position. The record (or the undecoded fallback) follows through the sink's own calls.
 */
#include "tools/views/dump_line.hpp"

#include <cstring>

#include "tools/support/decimal.hpp"
#include "tools/support/json_text.hpp"

namespace svt {

// A null name gives the JSON literal null; otherwise the pointer is the key, so two different
// pointers to equal text are cached as two entries.
std::string_view dump_line_writer::name_json(const char* name) {
  if (name == nullptr) return "null";
  if (const std::string* known = names_.find(name)) return *known;
  std::string json;
  append_json_string(json, name);
  std::string* slot = names_.insert(name);
  // spare_ holds only the latest overflowing name, so a view returned from here stays valid only
  // until the next call that also overflows.
  if (slot == nullptr) {  // the map is at its limit: keep it in a one-entry spare
    spare_ = std::move(json);
    return spare_;
  }
  *slot = std::move(json);
  return *slot;
}

namespace {

// Copies a string literal and moves past it.
template <std::size_t N> char* put(char* p, const char (&text)[N]) {
  // N - 1 leaves out the literal's terminating NUL; nothing checks room here, so the caller must
  // have reserved it.
  std::memcpy(p, text, N - 1);
  return p + N - 1;
}

}  // namespace

// error is appended without escaping, so it must be one of the plain outcome texts; the payload's
// hex goes through append_hex.
void append_undecoded(output& out, const walk_event& event, std::string_view error) {
  std::string& t = out.text();
  t += ", \"id\": ";
  append_number(t, event.id);
  t += ", \"size\": ";
  append_number(t, event.size);
  t += ", \"hex\": \"";
  out.append_hex(event.data, event.size);
  t += "\", \"error\": \"";
  t += error;
  t += '"';
}

void dump_line_writer::write(const walk_event& event, trace_walker& walker, text_sink& out,
                             std::string_view name_json) {
  // decode may give null for an event that does not decode; release is then skipped, and it comes
  // only after the printer has read the record.
  void* decoded = walker.decode(event);
  write_decoded(event, decoded, out, name_json);
  if (decoded != nullptr) walker.release(event, decoded);
}

void dump_line_writer::write_decoded(const walk_event& event, const void* decoded, text_sink& out,
                                     std::string_view name_json, std::string_view file_json) {
  // The wrapper's fixed text, the timestamp and the name, after one check for room.
  constexpr std::size_t kWrapper = sizeof "{\"ts\": , \"name\": , \"file\": , \"data\": " + 20;
  if (!out.reserve(kWrapper + name_json.size() + file_json.size())) return;
  char* p = put(out.p, "{\"ts\": ");
  p = write_decimal(p, event.timestamp);
  p = put(p, ", \"name\": ");
  std::memcpy(p, name_json.data(), name_json.size());
  p += name_json.size();
  if (!file_json.empty()) {
    p = put(p, ", \"file\": ");
    std::memcpy(p, file_json.data(), file_json.size());
    p += file_json.size();
  }
  if (decoded != nullptr) {
    // out.p is updated before the printer or the sink's own calls take over, since they continue
    // from the sink's position.
    out.p = put(p, ", \"data\": ");
    const sv_event_printer printer = make_printer(out);
    event.descriptor->print(decoded, &printer);
  } else {
    out.p = put(p, ", \"id\": ");
    out.number(event.id);
    out.literal(", \"size\": ");
    out.number(event.size);
    out.literal(", \"hex\": \"");
    out.hex(event.data, event.size);
    out.literal("\", \"error\": \"");
    out.append(outcome_text(outcome_of(event, decoded)));
    out.put('"');
  }
  out.literal("}\n");
}

}  // namespace svt
