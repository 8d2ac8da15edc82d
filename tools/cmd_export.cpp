// svtrace export --chrome: trace-event JSON for timeline viewers.
#include <cstdio>
#include <map>

#include "tools/cli.hpp"
#include "tools/json_text.hpp"
#include "tools/printer.hpp"
#include "tools/walk.hpp"

namespace svt {

namespace {

constexpr option_def kExportOptions[] = {
    {"chrome", 0, nullptr, "trace-event JSON, as timeline viewers read it (required)"},
    {"time-unit", 0, "UNIT", "unit of the trace's timestamps: ns (default), us, ms, s", false,
     "ns|us|ms|s"},
};

// Microseconds for the trace-event format as an exact decimal text.
void append_microseconds(std::string& out, uint64_t ts, uint64_t ns_per_unit) {
  if (ns_per_unit >= 1000) {
    const unsigned __int128 us = static_cast<unsigned __int128>(ts) * (ns_per_unit / 1000);
    if (us <= UINT64_MAX) {
      append_number(out, static_cast<uint64_t>(us));
    } else {  // beyond 64 bits: print the unit count and the zeros
      append_number(out, ts);
      for (uint64_t f = ns_per_unit / 1000; f > 1; f /= 10) out.push_back('0');
    }
    return;
  }
  append_number(out, ts / 1000);
  const auto fraction = static_cast<unsigned>(ts % 1000);
  if (fraction != 0) {
    char text[8];
    std::snprintf(text, sizeof text, ".%03u", fraction);
    out.append(text);
  }
}

int run(const parsed_args& args) {
  if (!args.has("chrome")) throw usage_error{"export needs a format: --chrome"};
  walk w(walk_options::from(args));
  const std::string unit_name = args.last("time-unit") ? *args.last("time-unit") : "ns";
  const uint64_t unit = time_unit_value(unit_name, "--time-unit");
  if (int code = w.open(); code != kOk) return code;
  output out;
  if (int code = w.open_output(out); code != kOk) return code;
  std::map<std::string, std::size_t> tracks;  // group -> tid
  std::string record;
  const sv_event_printer printer = make_printer(record);
  out.text() += "{\"displayTimeUnit\": \"ns\", \"otherData\": {\"source\": ";
  append_json_string(out.text(), w.options().trace);
  out.text() += ", \"time_unit\": \"" + unit_name + "\"}, \"traceEvents\": [\n";
  bool first = true;
  const auto separate = [&] {
    if (!first) out.text() += ",\n";
    first = false;
  };
  w.for_each(&out, [&] {
    std::string& text = out.text();
    const walk_event& ev = w.event();
    name_info& info = w.name();
    if (info.slot == SIZE_MAX) {
      auto [it, fresh] = tracks.try_emplace(info.group, tracks.size() + 1);
      info.slot = it->second;
      if (fresh) {  // name the new track before its first event
        separate();
        text += "{\"name\": \"thread_name\", \"ph\": \"M\", \"pid\": 1, \"tid\": " +
                std::to_string(info.slot) + ", \"args\": {\"name\": ";
        append_json_string(text, info.group);
        text += "}}";
      }
    }
    separate();
    text += "{\"name\": ";
    text += info.known ? info.json : std::string("\"(unknown id)\"");
    text += ", \"cat\": ";
    append_json_string(text, info.group);
    text += ", \"ph\": \"i\", \"s\": \"t\", \"ts\": ";
    append_microseconds(text, ev.timestamp, unit);
    text += ", \"pid\": 1, \"tid\": ";
    append_number(text, info.slot);
    text += ", \"args\": ";
    record.clear();
    if (w.print(printer)) {
      text += record;
    } else {
      text += "{\"id\": ";
      append_number(text, ev.id);
      text += ", \"size\": ";
      append_number(text, ev.size);
      text += ", \"hex\": \"";
      out.append_hex(ev.data, ev.size);
      out.text() += "\"}";
    }
    out.text() += "}";
  });
  out.text() += "\n]}\n";
  return finish_output(out, w);
}

}  // namespace

extern const command_def export_command{
    "export", "--chrome TRACE", "trace-event JSON for timeline viewers (--chrome)",
    "Writes the selected events as trace-event JSON, the format of common timeline viewers: one "
    "instant event per trace event, one track per event group, the decoded record as args.",
    {groups::output, groups::filters, groups::decoding, groups::libraries, {"format", kExportOptions}},
    &run};

}  // namespace svt
