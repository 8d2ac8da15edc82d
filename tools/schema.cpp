/*
 * Derives one table schema per event name from a generated sample trace holding one record of each
 * event type: derive_tables prints the first decoded record of each name into a field_capture,
 * names the table with sql_identifier, and columns_of turns the captured fields into columns.
 */
#include "tools/schema.hpp"

#include <cctype>
#include <set>

#include "tools/generate.hpp"
#include "tools/host.hpp"

namespace svt {

std::string sql_identifier(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up become '_' whatever the locale says, so the output is ASCII and as long
    // as the input: "Net.Rx-2" -> "net_rx_2".
    out += std::isalnum(u) != 0 && u < 0x80 ? static_cast<char>(std::tolower(u)) : '_';
  }
  return out;
}

std::vector<column_schema> columns_of(std::span<const field> fields) {
  std::vector<column_schema> columns;
  std::set<std::string> taken = {"file_id", "seq", "ts"};
  std::set<std::string_view> seen;
  for (const field& f : fields) {
    if (!seen.insert(f.column).second) continue;  // further elements of an array
    column_schema c;
    c.column = std::string(f.column);
    c.name = sql_identifier(f.column);
    if (c.name.empty()) c.name = "value";
    while (!taken.insert(c.name).second) c.name += '_';
    c.type = f.value.type;
    c.bits = f.value.bits;
    c.array = f.index >= 0;
    columns.push_back(std::move(c));
  }
  return columns;
}

std::vector<table_schema> derive_tables(const std::vector<trace_library*>& libraries,
                                        std::string& error) {
  trace_writer writer;
  generate_trace(writer, kGeneratedEventTypes, 1);
  log_sink sink("(schema sample)");
  for (trace_library* library : libraries) sink.attach(*library);
  trace_walker walker(writer.bytes(), libraries, sink);
  std::vector<table_schema> tables;
  std::set<std::string> taken = {"events", "files"};
  std::set<std::string> names;
  field_capture capture;
  walk_event ev;
  while (walker.next(ev)) {
    // Only the first record of each name sets its shape; unnamed or undecodable events get no
    // table.
    if (ev.name == nullptr || ev.descriptor == nullptr || !names.insert(ev.name).second) continue;
    void* record = walker.decode(ev);
    if (record == nullptr) continue;
    capture.clear();
    ev.descriptor->print(record, &capture.printer());
    walker.release(ev, record);
    // A record printed through a conversion that is not a value gets no table.
    if (!capture.ok()) continue;
    table_schema t;
    t.event_name = ev.name;
    std::string_view name(ev.name);
    if (!name.empty() && name.front() == '/') name.remove_prefix(1);
    std::string base = sql_identifier(name);
    // An identifier may not start with a digit (nor be empty).
    if (base.empty() || std::isdigit(static_cast<unsigned char>(base[0])) != 0) base = "t_" + base;
    t.table = base;
    // An event named "/events" meets the fixed table and becomes "events_2".
    for (int n = 2; !taken.insert(t.table).second; ++n) t.table = base + "_" + std::to_string(n);
    t.columns = columns_of(capture.fields());
    tables.push_back(std::move(t));
  }
  // A walk error discards every table already derived.
  if (walker.error()) {
    error = "the schema sample does not walk: " + walker.error()->message;
    return {};
  }
  if (tables.empty()) error = "the libraries decode none of the events of the schema sample";
  return tables;
}

}  // namespace svt
