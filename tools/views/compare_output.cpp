// A comparison of two traces as text, JSON and an HTML section.
#include <cmath>

#include "tools/support/json_text.hpp"
#include "tools/support/json_writer.hpp"
#include "tools/support/printf_text.hpp"
#include "tools/support/text_table.hpp"
#include "tools/views/compare.hpp"
#include "tools/views/entity_metrics_output.hpp"

namespace svt {

namespace {

// A value as people read it, by its unit (durations as ns/us/ms/s).
std::string shown(const metric_change& m, double v) {
  // NaN means the metric has no value on that side; infinities are spelled out instead of being
  // passed to format_metric_value.
  if (std::isnan(v)) return "-";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return format_metric_value(m.unit, v);
}

std::string shown_change(double relative) {
  if (std::isnan(relative)) return "-";
  if (std::isinf(relative)) return relative > 0 ? "new" : "gone";
  return printf_text("%+.1f %%", relative * 100);
}

// With the default rule this reads "larger than 20 % and beyond noise at 99 % confidence"; %g
// drops trailing zeros.
std::string rule_text(const compare_rule& r) {
  return "a change is marked when it is larger than " + printf_text("%g", r.threshold * 100) +
         " % and beyond noise at " + printf_text("%g", r.confidence * 100) +
         " % confidence; distributions and shares need " + std::to_string(r.min_samples) +
         " samples on each side";
}

// e.g. "(1200 events, 3.500 s)"; the source passes through display_safe before it is shown.
std::string side_text(const std::string& source, uint64_t events, double seconds) {
  return display_safe(source) + " (" + std::to_string(events) + " events, " + printf_text("%.3f s", seconds) + ")";
}

// JSON has no NaN or infinity, so any non-finite value is written as null.
void put_double(json_writer& w, double v) {
  if (std::isfinite(v)) w.general(v); else w.null();
}

// The ends of an interval in JSON: an unbounded end is the string "inf"/"-inf".
void put_bound(json_writer& w, double v) {
  // An unbounded end keeps its sign as a string, so it is not confused with a missing value, which
  // is null.
  if (std::isinf(v)) w.value(v > 0 ? "inf" : "-inf"); else put_double(w, v);
}

// Every HTML cell and header text goes through this, so trace names and subjects cannot open tags.
void put_html_text(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
}

}  // namespace

// Three header lines and the marked counts come first, then the table; each row is appended to
// text as it is added, and finish() closes the table.
std::string comparison_text(const comparison& c) {
  std::string text = "base: " + side_text(c.base_source, c.base_events, c.base_seconds) + "\n";
  text += "new:  " + side_text(c.new_source, c.new_events, c.new_seconds) + "\n";
  text += "rule: " + rule_text(c.rule) + "\n";
  text += "marked: " + std::to_string(c.worse) + " worse, " + std::to_string(c.better) + " better, " +
          std::to_string(c.changed) + " changed\n\n";
  using align = text_table::align;
  text_table table;
  std::vector<text_table::cell> header{{"MARK", align::left}, {"METRIC", align::left}, {"SUBJECT", align::left},
                                       {"STAT", align::left}};
  for (const char* title : {"BASE", "NEW", "CHANGE", "N BASE", "N NEW"}) header.push_back({title, align::right});
  table.row(std::move(header), text);
  bool ruled = false;
  for (const metric_change& m : c.changes) {
    // Draws a single rule before the first unmarked row, but not when that row is first, so a
    // comparison with nothing marked gets no rule. This relies on changes listing marked rows
    // first.
    if (!m.marked() && !ruled && &m != c.changes.data()) {
      table.rule(text);  // the marked rows above, the rest below
      ruled = true;
    }
    // Once any unmarked row has been seen, no rule is drawn later, even when the very first row is
    // unmarked.
    if (!m.marked()) ruled = true;
    const metric_family& f = family_of(m.kind);
    const auto right = [](std::string s) { return text_table::cell{std::move(s), align::right}; };
    // The MARK column names marked rows and "too few" rows; rows judged "same" stay blank.
    table.row({{m.marked() || m.mark == verdict::too_few ? std::string(name_of(m.mark)) : "", align::left},
               {std::string(f.name), align::left},
               {display_safe(m.subject), align::left},
               {std::string(m.statistic), align::left},
               right(shown(m, m.base)),
               right(shown(m, m.now)),
               right(shown_change(m.relative)),
               right(std::to_string(m.base_n)),
               right(std::to_string(m.new_n))},
              text);
  }
  table.finish(text);
  return text;
}

// One JSON object holding both sides, the rule (as percents), the marked counts and every change;
// a newline ends it.
std::string comparison_json(const comparison& c) {
  std::string out;
  json_writer w(out);
  w.begin_object();
  w.key("base").begin_object();
  w.key("file").value(c.base_source).key("events").value(c.base_events).key("seconds");
  put_double(w, c.base_seconds);
  w.end_object();
  w.key("new").begin_object();
  w.key("file").value(c.new_source).key("events").value(c.new_events).key("seconds");
  put_double(w, c.new_seconds);
  w.end_object();
  w.key("rule").begin_object();
  w.key("threshold_percent");
  put_double(w, c.rule.threshold * 100);
  w.key("confidence_percent");
  put_double(w, c.rule.confidence * 100);
  w.key("min_samples").value(c.rule.min_samples);
  w.end_object();
  w.key("marked").begin_object();
  w.key("worse").value(c.worse).key("better").value(c.better).key("changed").value(c.changed);
  w.end_object();
  w.key("changes").begin_array();
  for (const metric_change& m : c.changes) {
    const metric_family& f = family_of(m.kind);
    w.begin_object();
    w.key("metric").value(f.name);
    w.key("group").value(m.group);
    w.key("subject").value(m.subject);
    w.key("statistic").value(m.statistic);
    w.key("unit").value(m.unit);
    w.key("worse_when").value(worse_name(m.direction));
    w.key("base");
    put_double(w, m.base);
    w.key("new");
    put_double(w, m.now);
    w.key("change_percent");
    // An infinite change keeps its sign as a string, while a NaN change becomes null through
    // put_double.
    if (std::isinf(m.relative)) w.value(m.relative > 0 ? "inf" : "-inf"); else put_double(w, m.relative * 100);
    w.key("base_n").value(m.base_n);
    w.key("new_n").value(m.new_n);
    // Intervals are written only when a quantile gave them; ratios and maxima leave them NaN and
    // omit both arrays.
    if (!std::isnan(m.base_low) || !std::isnan(m.new_low)) {
      w.key("base_interval").begin_array(json_writer::tight);
      put_bound(w, m.base_low);
      put_bound(w, m.base_high);
      w.end_array();
      w.key("new_interval").begin_array(json_writer::tight);
      put_bound(w, m.new_low);
      put_bound(w, m.new_high);
      w.end_array();
    }
    // p_value is NaN for quantiles, so the key is left out for them.
    if (!std::isnan(m.p_value)) {
      w.key("p_value");
      put_double(w, m.p_value);
    }
    w.key("marked").value(m.marked());
    w.key("verdict").value(name_of(m.mark));
    w.end_object();
  }
  w.end_array();
  w.end_object();
  out += '\n';
  return out;
}

// A self-contained section whose styles are scoped to #baseline; the summary comes first, then the
// marked rows, then every row folded inside a details element.
std::string comparison_html(const comparison& c) {
  std::string h =
      "<section id=\"baseline\"><h2>Against the baseline</h2>\n"
      "<style>#baseline tr.worse td{color:#b3261e;font-weight:600}#baseline tr.marked td{font-weight:600}"
      "#baseline details{margin-top:8px}"
      "#baseline td:nth-child(-n+4),#baseline th:nth-child(-n+4){text-align:left}</style>\n<p>Baseline: ";
  put_html_text(h, side_text(c.base_source, c.base_events, c.base_seconds));
  h += "<br>This trace: ";
  put_html_text(h, side_text(c.new_source, c.new_events, c.new_seconds));
  h += "<br>Rule: ";
  put_html_text(h, rule_text(c.rule));
  h += ".</p>\n<p><strong>" + std::to_string(c.worse) + " worse, " + std::to_string(c.better) + " better, " +
       std::to_string(c.changed) + " changed</strong>";
  if (c.worse + c.better + c.changed == 0) h += ": nothing is beyond noise";
  h += ".</p>\n";
  // Appends one table to h; with marked set it skips unmarked rows, otherwise it lists every
  // change, marked ones included.
  const auto table = [&](bool marked) {
    h += "<table><thead><tr><th>Mark</th><th>Metric</th><th>Subject</th><th>Stat</th><th>Baseline</th>"
         "<th>This trace</th><th>Change</th><th>N baseline</th><th>N this</th></tr></thead><tbody>\n";
    for (const metric_change& m : c.changes) {
      if (marked && !m.marked()) continue;
      const metric_family& f = family_of(m.kind);
      // Worse rows get the red, bold style; the other marked rows are only bold.
      h += m.mark == verdict::worse ? "<tr class=\"worse\">" : m.marked() ? "<tr class=\"marked\">" : "<tr>";
      for (const std::string& cell :
           {std::string(m.marked() || m.mark == verdict::too_few ? name_of(m.mark) : ""), std::string(f.name),
            display_safe(m.subject), std::string(m.statistic), shown(m, m.base), shown(m, m.now),
            shown_change(m.relative), std::to_string(m.base_n), std::to_string(m.new_n)}) {
        h += "<td>";
        put_html_text(h, cell);
        h += "</td>";
      }
      h += "</tr>\n";
    }
    h += "</tbody></table>\n";
  };
  h += "<div class=\"body\">";
  // The marked-only table appears only when something is marked; the full table is always written.
  if (c.worse + c.better + c.changed != 0) table(true);
  h += "<details><summary>Every metric (" + std::to_string(c.changes.size()) + " rows)</summary>\n";
  table(false);
  h += "</details></div></section>\n";
  return h;
}

}  // namespace svt
