// Two traces side by side: the metrics each trace yields, the rule that
// marks a change as beyond noise, and the comparison as text, JSON or a
// section of the HTML report. `svtrace diff` and `report --baseline` both use
// it; docs/diff.md explains the rule and why it is this one.
//
// A trace's metrics are a flat list of named metrics, each of one family
// (metric_families(): the one table that says what a metric is and how its
// change is tested; which way is worse comes from it for the trace's own
// metrics and from the entity metrics model for an entity's). Forms:
// - ratio: a count over an exposure (events per second, failures per event),
//   tested as counts of a Poisson process whose variance is widened by the
//   over-dispersion the trace itself shows over time;
// - distribution: the samples themselves (span durations), compared at
//   p50, p90, p99 by distribution-free confidence intervals of each quantile
//   from order statistics, and at the maximum by an exceedance count (not
//   for a level's successive values, which are not independent samples);
// - shown: a figure without a sampling model (a byte total, the time spent
//   in a state), side by side and never marked.
// A change is marked only when it is larger than the threshold AND the test
// says it is beyond the sampling noise AND, for distributions and shares,
// both sides have at least min_samples samples. The confidence asked for is
// the whole comparison's: each of its m tests is made at 1 - (1 - c) / m.
//
// Owns:    metric_set owns its samples; a comparison owns copies of the
//          names it shows.
// Threads: one thread; the family table is static and immutable.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/views/entity_metrics.hpp"

namespace svt {

enum class metric_form : uint8_t {
  ratio,         // a count over an exposure: tested
  distribution,  // samples: quantiles and the maximum tested
  shown,         // a single figure with no sampling model (a total, a time in a state): side by side only
};

// The kinds of metric a comparison holds; each is one row of
// metric_families(), the table that says how it is formed and tested.
enum class metric_kind : uint8_t {
  event_rate,           // events of one type per second
  failure_rate,         // failures of one type per second
  failure_share,        // failures per event of one type that fails only sometimes
  span_duration,        // durations of the spans of one kind, over every entity
  entity_distribution,  // an entity metric's samples: a module's holds, a stream's frame stages
  entity_levels,        // the values a level took (a buffer's fill): one after another, not independent
  entity_rate,          // an entity metric counted per second: frames into the sink, drops, failures
  entity_share,         // an entity metric counted among its attempts: short transfers
  entity_figure,        // any other entity figure: bytes per second, time in a state, shares
  count_
};

struct metric_family {
  std::string_view name;     // as tables and JSON show it: "span duration"
  metric_form form;
  // Which way is worse for the trace's own metrics; entity metrics carry
  // their own (tools/views/entity_metrics.cpp decides it per metric).
  metric_direction direction;
  std::string_view unit;     // of the shown value, as format_metric_value takes it; entity metrics carry their own
  double scale = 1;          // ratio: count / exposure * scale is the shown value
  bool over_time = false;    // ratio: the exposure is the trace's seconds (else a count of attempts)
  bool tested = true;        // false: side by side only, never marked
  std::string_view meaning;  // one sentence, for docs and help
};
// The table, indexed by metric_kind.
std::span<const metric_family> metric_families();
const metric_family& family_of(metric_kind kind);
// "higher", "lower", "neither": which way is worse.
std::string_view worse_name(metric_direction d);

struct compared_metric {
  metric_kind kind = metric_kind::event_rate;
  metric_direction direction = metric_direction::neutral;
  std::string unit;     // of the shown value
  std::string group;    // event group or the entity's group: keeps equal labels apart
  std::string subject;  // "/pipeline/acquired_input", "input held", "module 1 of 0x55d04e201000: input held"
  // ratio: `count` over `exposure` (seconds, or attempts); `dispersion` >= 1
  // is how many times more the count varies over the trace's time than a
  // Poisson count would (1: not more, or not known).
  uint64_t count = 0;
  double exposure = 0;
  double dispersion = 1;
  // distribution: the samples, sorted ascending.
  std::vector<double> samples;
  // shown: the figure.
  double value = 0;
};

// What one trace yields, in a stable order (by kind, group, subject).
struct metric_set {
  std::string source;
  uint64_t events = 0;
  double seconds = 0;  // from the first to the last selected event
  std::vector<compared_metric> metrics;
};

struct compare_rule {
  double threshold = 0.2;    // a relative change must be larger than this (0.2: 20 %)
  double confidence = 0.99;  // of each test
  uint64_t min_samples = 30; // distributions (and shares: events) on each side
};

enum class verdict : uint8_t { same, worse, better, changed, too_few };
std::string_view name_of(verdict v);  // "same", "worse", "better", "changed", "too few"

// One statistic of one metric on both sides.
struct metric_change {
  metric_kind kind = metric_kind::event_rate;
  metric_direction direction = metric_direction::neutral;
  std::string unit;
  std::string group, subject;
  std::string_view statistic;  // "rate", "share", "p50", "p90", "p99", "max", "value"
  double base = 0, now = 0;    // shown values (NaN: no value on that side)
  uint64_t base_n = 0, new_n = 0;  // ratio: counts; distribution: samples
  double relative = 0;             // (now - base) / base; +-inf from 0; NaN when undefined
  // Quantiles: each side's confidence interval (+-inf: unbounded), else NaN.
  double base_low = 0, base_high = 0, new_low = 0, new_high = 0;
  double p_value = 1;              // ratio and max: the test's; quantiles: NaN
  verdict mark = verdict::same;
  bool marked() const { return mark == verdict::worse || mark == verdict::better || mark == verdict::changed; }
};

struct comparison {
  std::string base_source, new_source;
  uint64_t base_events = 0, new_events = 0;
  double base_seconds = 0, new_seconds = 0;
  compare_rule rule;
  std::vector<metric_change> changes;  // marked first (worse, better, changed), then in metric order
  uint64_t worse = 0, better = 0, changed = 0;
  uint64_t tests = 0;  // statistics tested; each at 1 - (1 - confidence) / tests
};

// Every statistic of every metric of either side, judged by `rule`. A metric
// missing on one side counts nothing there (a ratio) or has no samples.
comparison compare(const metric_set& base, const metric_set& now, const compare_rule& rule);

// The comparison as an aligned text table (marked rows first, with a header
// that names both traces and the rule), as one JSON object, and as an HTML
// section for the report (self-contained, escaped).
std::string comparison_text(const comparison& c);
std::string comparison_json(const comparison& c);
std::string comparison_html(const comparison& c);

}  // namespace svt
