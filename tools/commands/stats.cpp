// svtrace stats: per event name, how many, how big, how many did not decode, when, how often.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>

#include "tools/commands/cli.hpp"
#include "tools/commands/engine_options.hpp"
#include "tools/support/json_text.hpp"
#include "tools/support/json_writer.hpp"
#include "tools/support/text_table.hpp"
#include "tools/views/entity_metrics.hpp"
#include "tools/views/entity_metrics_output.hpp"
#include "tools/walk/walk.hpp"

namespace svt {

namespace {

// "stream|module|...": the entity kinds of the timeline rules table.
const char* kind_choices() {
  static const std::string text = [] {
    std::string out;
    for (const std::string& k : entity_kinds()) out += (out.empty() ? "" : "|") + k;
    return out;
  }();
  return text.c_str();
}

const option_def kStatsOptions[] = {
    {"json", 0, nullptr, "one JSON object instead of a table"},
    {"by", 0, "KIND", "metrics per entity of one kind instead of counts per event name: stream, module, "
                      "socket, connection, controller, ... (docs/metrics.md)", false, kind_choices()},
    {"slowest", 0, "N", "with --by: the slowest frames listed per stream (default 10)"},
    {"max-frames-in-flight", 0, "N", "with --by: frames followed at once per stream before the oldest is "
                                     "given up (default 256)"},
    {"time-unit", 0, "UNIT", "unit of the trace's timestamps for the rates: ns (default), us, ms, s",
     false, "ns|us|ms|s"},
    {"sort", 0, "KEY", "order of the rows: name (default, A to Z), or count, bytes or rate (largest "
                       "first); ties by name", false, "name|count|bytes|rate"},
    {"reverse", 'r', nullptr, "the opposite order"},
};

struct row {
  const name_info* name = nullptr;  // null: the total
  bool has_descriptor = false;
  uint64_t count = 0, bytes = 0, failures = 0, first = UINT64_MAX, last = 0;

  void add(const row& r) {
    has_descriptor = has_descriptor || r.has_descriptor;
    count += r.count;
    bytes += r.bytes;
    failures += r.failures;
    first = std::min(first, r.first);
    last = std::max(last, r.last);
  }
  // Events per second over the span from the first to the last timestamp; < 0: none.
  double rate(uint64_t unit) const {
    if (count < 2 || last == first) return -1;
    return static_cast<double>(count - 1) * 1e9 / (static_cast<double>(last - first) * static_cast<double>(unit));
  }
};

void put_json(json_writer& w, const row& r, uint64_t unit) {
  w.begin_object();
  if (r.name != nullptr) w.key("name").raw(r.name->json()).key("has_descriptor").value(r.has_descriptor);
  w.key("count").value(r.count);
  w.key("payload_bytes").value(r.bytes);
  w.key("undecoded").value(r.failures);
  w.key("first_ts");
  if (r.count) w.value(r.first); else w.null();
  w.key("last_ts");
  if (r.count) w.value(r.last); else w.null();
  w.key("rate_per_s");
  if (const double per_second = r.rate(unit); per_second < 0) w.null(); else w.general(per_second);
  w.end_object();
}

// A table whose cells are whole for any name: names from the file are shown
// with control bytes escaped, left-aligned; numbers right-aligned. The widths
// are measured over every row first, so that rows then go out one by one:
// with many long names no form of them is held beside the table.
void put_table(output& out, const std::vector<row>& rows, const row& total, uint64_t unit) {
  using align = text_table::align;
  std::vector<text_table::cell> header{{"EVENT", align::left}};
  for (const char* title : {"COUNT", "BYTES", "UNDECODED", "FIRST", "LAST", "RATE/S"})
    header.push_back({title, align::right});
  const auto cells_of = [&](const row& r) {
    char per_second[32] = "-";
    if (r.rate(unit) >= 0) std::snprintf(per_second, sizeof per_second, "%.1f", r.rate(unit));
    const auto number = [](std::string n) { return text_table::cell{std::move(n), align::right}; };
    return std::vector<text_table::cell>{
        {r.name == nullptr ? "(all)" : std::string(r.name->display()), align::left},
        number(std::to_string(r.count)), number(std::to_string(r.bytes)),
        number(std::to_string(r.failures)), number(r.count ? std::to_string(r.first) : "-"),
        number(r.count ? std::to_string(r.last) : "-"), number(per_second)};
  };
  std::vector<std::size_t> widths(header.size(), 0);
  const auto measure = [&](const std::vector<text_table::cell>& cells) {
    for (std::size_t c = 0; c < cells.size(); ++c) widths[c] = std::max(widths[c], display_width(cells[c].text));
  };
  measure(header);
  for (const row& r : rows) measure(cells_of(r));
  measure(cells_of(total));
  text_table table(std::move(widths));
  table.row(std::move(header), out.text());
  for (const row& r : rows) {
    table.row(cells_of(r), out.text());
    if (!out.maybe_flush()) return;
  }
  table.row(cells_of(total), out.text());
}

// Counts one event into its name's row.
void count(row& r, walk_view& v) {
  const walk_event& ev = v.event();
  r.first = std::min(r.first, ev.timestamp);
  r.last = std::max(r.last, ev.timestamp);
  ++r.count;
  r.bytes += ev.size;
  if (ev.descriptor != nullptr) r.has_descriptor = true;
  if (v.record() == nullptr) ++r.failures;
}

// The rows of one name, by the view's slot for it.
row& row_of(std::vector<row>& rows, name_info& name) {
  if (name.slot == SIZE_MAX) {
    name.slot = rows.size();
    rows.push_back(row{&name});
  }
  return rows[name.slot];
}

// A worker's counts: rows by its own names, handed over per chunk.
class chunk_counts final : public chunk_body {
 public:
  using rows = std::vector<row>;
  void begin(render_block&) override {
    for (row& r : rows_) r = row{r.name};
  }
  void event(walk_view& v, render_block&) override { count(row_of(rows_, v.name()), v); }
  void end(render_block& out) override {
    rows taken;
    for (const row& r : rows_)
      if (r.count != 0) taken.push_back(r);
    out.state = std::move(taken);
  }

 private:
  rows rows_;
};

std::vector<row> count_rows(walk& w) {
  std::vector<row> rows;
  if (!w.parallel()) {
    w.for_each(nullptr, [&] { count(row_of(rows, w.name()), w); });
    return rows;
  }
  w.for_each_chunk(
      nullptr, [] { return std::make_unique<chunk_counts>(); },
      [&](rendered_chunk& chunk) {
        for (const row& r : std::any_cast<const chunk_counts::rows&>(chunk.block->state)) {
          row_of(rows, w.name_for(*r.name)).add(r);
        }
        return true;
      });
  return rows;
}

// The rows in the order --sort and -r ask for; the total row stays last.
void sort_rows(std::vector<row>& rows, const std::string& key, bool reverse, uint64_t unit) {
  // As their JSON texts sort (names, then the unknown id's null), without
  // making those texts: a trace of many long names would hold each again.
  const auto by_name = [](const row& a, const row& b) {
    if (a.name->known != b.name->known) return a.name->known;
    return a.name->known && json_string_less(a.name->text, b.name->text);
  };
  const auto descending = [&](auto value) {
    return [=](const row& a, const row& b) {
      const auto va = value(a), vb = value(b);
      return va != vb ? va > vb : by_name(a, b);
    };
  };
  std::function<bool(const row&, const row&)> before;
  if (key == "name") before = by_name;
  else if (key == "count") before = descending([](const row& r) { return r.count; });
  else if (key == "bytes") before = descending([](const row& r) { return r.bytes; });
  else if (key == "rate") before = descending([unit](const row& r) { return r.rate(unit); });
  else throw usage_error{"--sort must be name, count, bytes or rate, not '" + key + "'"};
  std::sort(rows.begin(), rows.end(), before);
  if (reverse) std::reverse(rows.begin(), rows.end());
}

// stats --by KIND: the entity metrics, derived from the timeline rules table
// while the trace streams by (decoded on every thread, applied in order).
int run_by(const parsed_args& args, const std::string& kind) {
  const auto kinds = entity_kinds();
  if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end())
    throw usage_error{"--by must be one of " + std::string(kind_choices()) + ", not '" + kind + "'"};
  walk w(walk_options_of(args));
  const std::optional<value_names> names = names_of(args);
  entity_metrics_options options;
  options.ns_per_unit =
      time_unit_value(args.last("time-unit") ? *args.last("time-unit") : "ns", "--time-unit");
  options.names = names ? &*names : nullptr;
  if (const auto* n = args.last("slowest")) options.slowest = unsigned_value(*n, "--slowest");
  if (const auto* n = args.last("max-frames-in-flight")) {
    options.max_frames_in_flight = unsigned_value(*n, "--max-frames-in-flight");
    if (options.max_frames_in_flight == 0) throw usage_error{"--max-frames-in-flight must be at least 1"};
  }
  options.timeline.warn = [](const std::string& text) { report("warning: " + text); };
  output out;  // created before the walk, written after it
  if (int code = w.open(out); code != kOk) return code;
  entity_metrics_builder builder(options);
  walk::decoded_options decoding;
  decoding.wants_fields = &entity_metrics_builder::reads_fields;
  const auto& traces = w.options().more_traces;
  w.for_each_decoded(nullptr, decoding, [&](const walk::decoded_event& e) {
    if (!traces.empty()) {  // a merged walk is serial: the walk knows each event's trace
      const std::size_t file = w.trace_index();
      builder.set_file(static_cast<uint32_t>(file + 1), file == 0 ? w.options().trace : traces[file - 1]);
    }
    const bool decoded = e.outcome == decode_outcome::decoded;
    builder.add(*e.name, *e.event, e.fields,
                decoded ? std::string_view{} : std::string_view(outcome_text(e.outcome)));
  });
  builder.finish();
  const entity_metrics_result result = builder.take_result();
  std::string& text = out.text();
  if (args.has("json")) {
    json_writer j(text);
    j.begin_object();
    j.key("file").value(w.options().trace);
    j.key("by").value(kind);
    j.key("metrics");
    write_entity_json(j, result, kind);
    j.end_object();
    text += '\n';
  } else {
    append_entity_table(text, result, kind);
  }
  return finish_output(out, w);
}

int run(const parsed_args& args) {
  if (const auto* by = args.last("by")) return run_by(args, *by);
  for (const char* only : {"slowest", "max-frames-in-flight"})
    if (args.has(only)) throw usage_error{std::string("--") + only + " needs --by"};
  walk w(walk_options_of(args));
  const std::string unit_name = args.last("time-unit") ? *args.last("time-unit") : "ns";
  const uint64_t unit = time_unit_value(unit_name, "--time-unit");
  const std::string sort_key = args.last("sort") ? *args.last("sort") : "name";
  std::vector<row> none;
  sort_rows(none, sort_key, false, unit);  // a bad key is refused before the walk
  output out;  // created before the walk, written after it
  if (int code = w.open(out); code != kOk) return code;
  std::vector<row> rows = count_rows(w);
  // The table is written only after the walk, so a fault reported by finish()
  // still comes after everything before it: here, nothing.
  sort_rows(rows, sort_key, args.has("reverse"), unit);
  row total;
  for (const row& r : rows) total.add(r);
  if (args.has("json")) {
    json_writer j(out.text());
    j.begin_object();
    j.key("file").value(w.options().trace);
    j.key("time_unit").value(unit_name);
    j.key("total");
    put_json(j, total, unit);
    j.key("events").begin_array();
    for (const row& r : rows) {
      put_json(j, r, unit);
      if (!out.maybe_flush()) break;
    }
    j.end_array().end_object();
    out.text() += '\n';
  } else {
    put_table(out, rows, total, unit);
  }
  return finish_output(out, w);
}

}  // namespace

extern const command_def stats_command{
    "stats", "TRACE...", "per event name: count, bytes, undecoded, first/last timestamp, rate",
    "Counts the selected events per name: how many, their payload bytes, how many did not decode, "
    "the first and last timestamp and the rate in events per second, with a total row. With --by "
    "KIND, metrics per entity of that kind instead, derived from the timeline table "
    "(docs/metrics.md): per stream frames into the sink per second, fragment bitrate, drops, "
    "time buffering, stage latencies and the frame journey with its slowest frames; per pipeline "
    "module hold-time quantiles and failed acquisitions; per socket and connection bytes each way, "
    "short transfers, errors and send-buffer fill; the controller's time in each state.",
    {groups::output, groups::filters, groups::decoding, groups::threads, groups::input,
     groups::traces, groups::follow, groups::libraries, groups::names,
     {"statistics", kStatsOptions}},
    &run};

}  // namespace svt
