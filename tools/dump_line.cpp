/*
 * Writes one JSON line per trace event: its timestamp, its name as JSON, and then either the
 * record as printed by the event's descriptor or, when decoding yields nothing, the raw id, size,
 * hex payload and a reason. name_json caches each name's escaped JSON text in a bounded map, so a
 * repeated name is escaped only once.
 */
#include "tools/dump_line.hpp"

#include "tools/json_text.hpp"

namespace svt {

// A null name becomes JSON null. A name that fits in the map gets a view into its slot. A name
// that does not fit gets a view into spare_, which the next such name overwrites, so use the
// returned view before calling again.
std::string_view dump_line_writer::name_json(const char* name) {
  if (name == nullptr) return "null";
  if (const std::string* known = names_.find(name)) return *known;
  std::string json;
  append_json_string(json, name);
  std::string* slot = names_.insert(name);
  if (slot == nullptr) {  // the map is at its limit: keep it in a one-entry spare
    spare_ = std::move(json);
    return spare_;
  }
  *slot = std::move(json);
  return *slot;
}

void dump_line_writer::write(const walk_event& event, trace_walker& walker, text_sink& out,
                             std::string_view name_json) {
  out.literal("{\"ts\": ");
  out.number(event.timestamp);
  out.literal(", \"name\": ");
  out.append(name_json);
  // Any record that decode returns is printed and then handed back through release; if nothing is
  // returned, the raw form is written instead.
  if (void* decoded = walker.decode(event)) {
    out.literal(", \"data\": ");
    const sv_event_printer printer = make_printer(out);
    event.descriptor->print(decoded, &printer);
    walker.release(event, decoded);
  } else {
    out.literal(", \"id\": ");
    out.number(event.id);
    out.literal(", \"size\": ");
    out.number(event.size);
    out.literal(", \"hex\": \"");
    out.hex(event.data, event.size);
    out.literal("\", \"error\": \"");
    // The reason goes from most to least basic: no name means the id is unknown, a name without a
    // descriptor cannot be decoded, and otherwise decoding itself failed.
    if (event.name == nullptr) {
      out.literal("unknown id");
    } else if (event.descriptor == nullptr) {
      out.literal("no descriptor");
    } else {
      out.literal("decode failed");
    }
    out.put('"');
  }
  out.literal("}\n");
}

}  // namespace svt
