/*
 * Renders an entity_metrics_result either as a plain-text table or as JSON, optionally limited to
 * one entity kind. Both outputs walk result.entities in their stored order and skip entities
 * through selected(). The text form scales each figure by its metric's unit through
 * format_metric_value and prints each entity's frame journey after the whole table. The JSON form
 * writes raw numbers and nulls, and it alone carries the timeline counts.
 */
#include "tools/views/entity_metrics_output.hpp"

#include <cmath>

#include "tools/support/json_text.hpp"
#include "tools/support/printf_text.hpp"
#include "tools/support/text_table.hpp"

namespace svt {

namespace {

// Picks the scale from the absolute value, so negative differences scale like positive ones. For
// example, 1500000 gives "1.500 ms", 1500 gives "1.5 us" and 999 gives "999 ns".
std::string duration_text(double ns) {
  const double a = std::fabs(ns);
  if (a >= 1e9) return printf_text("%.3f s", ns / 1e9);
  if (a >= 1e6) return printf_text("%.3f ms", ns / 1e6);
  if (a >= 1e3) return printf_text("%.1f us", ns / 1e3);
  return printf_text("%.0f ns", ns);
}

// The names are the JSON spellings of the directions; the return after the switch covers a value
// outside the three enumerators.
const char* direction_name(metric_direction d) {
  switch (d) {
    case metric_direction::neutral: return "neutral";
    case metric_direction::higher_is_worse: return "higher_is_worse";
    case metric_direction::lower_is_worse: return "lower_is_worse";
  }
  return "neutral";
}

// Labels and names from the trace are shown terminal-safe.
std::string entity_title(const entity_result& e) {
  return display_safe(e.label) + " (" + display_safe(e.process) + ")";
}

// An empty kind selects every entity.
bool selected(const entity_result& e, std::string_view kind) { return kind.empty() || e.kind == kind; }

}  // namespace

// A non-finite value (NaN or infinity) shows as "-" in any unit. Below 1e6, bit_s is shown in
// kbit, so 250000 gives "250.0 kbit/s".
std::string format_metric_value(std::string_view unit, double v) {
  if (!std::isfinite(v)) return "-";
  if (unit == "ns") return duration_text(v);
  if (unit == "percent") return printf_text("%.2f %%", v);
  if (unit == "per_s") return printf_text("%.2f/s", v);
  if (unit == "bit_s") return v >= 1e6 ? printf_text("%.2f Mbit/s", v / 1e6) : printf_text("%.1f kbit/s", v / 1e3);
  // Whole numbers print without decimals (3 with unit "bytes" gives "3 bytes"). Fractions and
  // magnitudes of 1e15 or more use %.6g (0.125 gives "0.125"), which keeps huge values from
  // printing as long digit strings.
  std::string out = v == std::floor(v) && std::fabs(v) < 1e15 ? printf_text("%.0f", v) : printf_text("%.6g", v);
  if (!unit.empty()) out.append(" ").append(unit);
  return out;
}

void append_entity_table(std::string& out, const entity_metrics_result& result, std::string_view kind) {
  using align = text_table::align;
  text_table table;
  // Eight columns in all: two left-aligned, then N, VALUE and the four quantiles. Every row below
  // must supply the same eight cells.
  std::vector<text_table::cell> header{{"ENTITY", align::left}, {"METRIC", align::left}};
  for (const char* title : {"N", "VALUE", "P50", "P90", "P99", "MAX"}) header.push_back({title, align::right});
  table.row(std::move(header), out);
  const auto right = [](std::string t) { return text_table::cell{std::move(t), align::right}; };
  for (const entity_result& e : result.entities) {
    if (!selected(e, kind)) continue;
    // The entity title goes only on its first metric row, and later rows leave that cell blank. An
    // entity without metrics gets no row in this table.
    bool first = true;
    for (const metric& m : e.metrics) {
      std::string value = m.value ? format_metric_value(m.unit, *m.value) : "-";
      // The time is ns after the origin and is appended to the value, for example "2 at 1.200 s".
      if (m.at) value += " at " + duration_text(static_cast<double>(*m.at));
      std::vector<text_table::cell> row{{first ? entity_title(e) : std::string(), align::left},
                                        {display_safe(m.name), align::left},
                                        right(std::to_string(m.count)),
                                        right(std::move(value))};
      if (m.quantiles) {
        for (const double q : {m.quantiles->p50, m.quantiles->p90, m.quantiles->p99, m.quantiles->max})
          row.push_back(right(format_metric_value(m.unit, q)));
      } else {
        // Metrics without quantiles get dashes, so the row keeps all eight cells.
        for (int i = 0; i < 4; ++i) row.push_back(right("-"));
      }
      table.row(std::move(row), out);
      first = false;
    }
  }
  table.finish(out);

  // Journeys are a second pass, so every journey section follows the complete metrics table.
  for (const entity_result& e : result.entities) {
    if (!selected(e, kind) || !e.journey) continue;
    const entity_journey& j = *e.journey;
    out += "\nframe journey of " + entity_title(e) + ": " + std::to_string(j.followed) + " followed, " +
           std::to_string(j.partial) + " without their first step, " + std::to_string(j.unfinished) +
           " unfinished, " + std::to_string(j.given_up) + " given up\n";
    // The summary line is still printed when no slowest frames were kept; only the frames table is
    // skipped.
    if (j.slowest.empty()) continue;
    out += "slowest frames (times after their first step):\n";
    text_table frames;
    std::vector<text_table::cell> head{{"FRAME", align::right}, {"AT", align::right}, {"TOTAL", align::right},
                                       {"OUTCOME", align::left}};
    for (const std::string& s : j.steps) head.push_back({display_safe(s), align::right});
    frames.row(std::move(head), out);
    for (const journey_frame& f : j.slowest) {
      std::vector<text_table::cell> row{right(display_safe(f.frame)),
                                        right(duration_text(static_cast<double>(f.begin))),
                                        right(duration_text(static_cast<double>(f.total))),
                                        {display_safe(f.outcome), align::left}};
      // A step that was not seen shows as "-"; the other cells are times after the frame's first
      // step.
      for (const auto& t : f.steps) row.push_back(right(t ? duration_text(static_cast<double>(*t)) : "-"));
      frames.row(std::move(row), out);
    }
    frames.finish(out);
  }
}

// "kinds" always lists every kind of the result, whatever the filter, while "entities" holds only
// the selected ones.
void write_entity_json(json_writer& w, const entity_metrics_result& result, std::string_view kind) {
  w.begin_object();
  w.key("origin_ts").value(result.origin);
  w.key("duration_ns").value(result.duration);
  w.key("kinds").begin_array(json_writer::tight);
  for (const std::string& k : result.kinds) w.value(k);
  w.end_array();
  w.key("entities").begin_array();
  for (const entity_result& e : result.entities) {
    if (!selected(e, kind)) continue;
    w.begin_object();
    w.key("kind").value(e.kind).key("label").value(e.label).key("group").value(e.group);
    w.key("process").value(e.process).key("failures").value(e.failures);
    w.key("metrics").begin_array();
    for (const metric& m : e.metrics) {
      w.begin_object();
      w.key("name").value(m.name).key("unit").value(m.unit).key("direction").value(direction_name(m.direction));
      w.key("count").value(m.count);
      w.key("value");
      // "value" is always present and is null when the metric has no single figure. "at_ns" and
      // the quantile keys, by contrast, are left out when absent.
      if (m.value) w.number(*m.value); else w.null();
      if (m.at) w.key("at_ns").value(*m.at);
      if (m.quantiles) {
        w.key("min").number(m.quantiles->min).key("p50").number(m.quantiles->p50);
        w.key("p90").number(m.quantiles->p90).key("p99").number(m.quantiles->p99);
        w.key("max").number(m.quantiles->max).key("mean").number(m.quantiles->mean);
      }
      w.end_object();
    }
    w.end_array();
    if (e.journey) {
      const entity_journey& j = *e.journey;
      w.key("journey").begin_object();
      w.key("steps").begin_array(json_writer::tight);
      for (const std::string& s : j.steps) w.value(s);
      w.end_array();
      w.key("followed").value(j.followed).key("partial").value(j.partial);
      w.key("unfinished").value(j.unfinished).key("given_up").value(j.given_up);
      w.key("slowest").begin_array();
      for (const journey_frame& f : j.slowest) {
        w.begin_object();
        w.key("frame").value(f.frame).key("at_ns").value(f.begin).key("total_ns").value(f.total);
        w.key("outcome").value(f.outcome);
        w.key("steps_ns").begin_array(json_writer::tight);
        for (const auto& t : f.steps) {
          // Unseen steps stay as nulls, so positions still line up with the journey's "steps"
          // array.
          if (t) w.value(*t); else w.null();
        }
        w.end_array();
        w.end_object();
      }
      w.end_array();
      w.end_object();
    }
    w.end_object();
  }
  w.end_array();
  const timeline_counts& c = result.timeline;
  w.key("timeline").begin_object();
  w.key("events").value(c.events).key("spans").value(c.spans).key("unmatched_starts").value(c.unmatched_starts);
  // The mapper's evicted count is written under the name "given_up_open_spans".
  w.key("unmatched_ends").value(c.unmatched_ends).key("given_up_open_spans").value(c.evicted);
  w.key("shared_entities").value(c.shared_entities);
  w.end_object();
  w.end_object();
}

}  // namespace svt
