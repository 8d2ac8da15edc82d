// What each entity of a trace (a stream, a pipeline module, a socket, a
// connection, the controller, ...) did, as named metrics: the model behind
// `svtrace stats --by KIND`, and a plain result that the text table, JSON,
// the report and a comparison of two traces all read.
//
// Every metric is derived from the timeline rules table
// (tools/views/timeline_rules.hpp) through the timeline mapper's pieces; no
// event is named here. What a rule means becomes a metric by its action:
//
//   span kind K (begin/end)    "K"                  durations (ns), every sample
//     its ends by outcome O    "K: O"               count, rate per second (value),
//                              "K: O %"             share of K's ends (percent),
//                              "K: O gap"           longest time without one (ns; `at`: its start)
//   state span (transition)    "K: S", "K: S %"     time in state S (ns), and as a share of the walked time
//   window W                   "W"                  window durations (ns); value: time inside
//                              "W %"                time inside as a share of the walked time
//   counter C, form total      "C"                  the sum; "C/s": per second (bytes: bit/s)
//     with a requested size    "C: short"           transfers below what was asked, no failure
//   counter C, form level      "C"                  every sample; value: the time-weighted mean
//   failures                   "failures: E"        count per failing event E (title)
//   a frame's journey          "journey: A → B"     time from step A to step B (ns)
//                              "journey: total"     first step to the last (ns)
//
// States are named by a value_names table when one is given ("stream state:
// playing"), else by their number ("stream state: 2").
//
// Memory: exact quantiles need the samples, so a duration or level metric
// keeps each sample (8 bytes); journeys in flight are capped per entity
// (entity_metrics_options::max_frames_in_flight), the oldest given up and
// counted.
//
// Owns:    the builder its books; a result owns all of its strings and samples.
// Threads: one thread; a finished result is plain data.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/views/timeline.hpp"

namespace svt {

class value_names;

// Which way a metric goes when things get worse, for comparisons.
enum class metric_direction : uint8_t {
  neutral,          // neither (counts of events, totals of bytes)
  higher_is_worse,  // durations, drops, failures, time buffering
  lower_is_worse,   // frames into the sink per second
};

// Quantiles of a metric's samples, by the exact definition of the SQL
// percentile(x, p) aggregate (tools/support/percentile.hpp).
struct metric_quantiles {
  double min = 0, p50 = 0, p90 = 0, p99 = 0, max = 0, mean = 0;
};

struct metric {
  std::string name;         // "input held", "frame decoded: into sink", "stream state: 2"
  std::string unit;         // "ns", "per_s", "percent", "bytes", "bit_s", "frames", or a counter's unit
  metric_direction direction = metric_direction::neutral;
  uint64_t count = 0;       // events or samples it is made of
  std::optional<double> value;  // the single figure: a rate, share, total, time or mean
  std::optional<uint64_t> at;   // when it happened, where that means something (a gap's start; ns after the origin)
  std::vector<double> samples;  // distributions only (and with keep_samples), ascending
  std::optional<metric_quantiles> quantiles;  // of `samples`, when there are any
};

// One frame that its journey followed, among the slowest of its entity.
struct journey_frame {
  std::string frame;             // the key value (a frame timestamp), as text
  uint64_t begin = 0;            // its first step, ns after the origin
  uint64_t total = 0;            // ns from its first step to its last
  std::string outcome;           // the last step's outcome ("into sink", "dropped")
  std::vector<std::optional<uint64_t>> steps;  // ns after `begin`, by entity_journey::steps; none: not seen
};

struct entity_journey {
  std::vector<std::string> steps;    // the steps in order ("first fragment", ...)
  uint64_t followed = 0;     // frames seen from the first step to a last one
  uint64_t partial = 0;      // reached a last step without the first one
  uint64_t unfinished = 0;   // had no last step by the end of the walk
  uint64_t given_up = 0;     // past max_frames_in_flight
  std::vector<journey_frame> slowest;  // slowest first
};

struct entity_result {
  std::string kind;      // "stream"
  std::string label;     // "stream 0"
  std::string group;     // "stream_controller": entities of different groups are different ones
  std::string process;   // the timeline's process: the group, or "TRACE: GROUP" of several traces
  uint64_t failures = 0;
  std::vector<metric> metrics;       // in the order the table's rules first met them
  std::optional<entity_journey> journey;

  const metric* find(std::string_view name) const;
};

struct entity_metrics_result {
  uint64_t origin = 0;    // raw timestamp of the first event
  uint64_t duration = 0;  // ns from the first to the last event: what rates are per
  std::vector<std::string> kinds;      // every entity kind of the table, in table order
  std::vector<entity_result> entities;  // by kind (table order), then process, then label (numbers by value)
  timeline_counts timeline;             // what the mapper counted
};

// One frame that a journey followed, as it leaves the journey: finished (by
// a last step), given up past max_frames_in_flight, or still unfinished when
// the walk ended. The views are valid during the call only.
struct journey_row {
  std::string_view entity;   // "stream 0"
  std::string_view group;    // the entity's event group
  const field_value* frame = nullptr;  // the key value (a frame timestamp)
  // Each step's time on the mapper's monotone timeline (raw ticks), by
  // timeline_journey_steps(); none: not seen.
  std::span<const std::optional<uint64_t>> steps;
  std::string_view outcome;  // the last step's outcome ("into sink", "dropped"), or "unfinished", "given up"
  bool finished = false;     // by a last step
};

struct entity_metrics_options {
  std::size_t max_frames_in_flight = 256;  // per entity
  std::size_t slowest = 10;                // journey frames kept per entity
  const value_names* names = nullptr;      // words for state values; null: numbers
  uint64_t ns_per_unit = 1;                // of the trace's timestamps
  timeline_options timeline;               // keep_records is turned off, all_counters on
  // Also handed every piece, after the metrics took it (the report's charts); null: none.
  timeline_sink* also = nullptr;
  // Also handed every frame of a journey as it leaves it (the frames table); empty: none.
  std::function<void(const journey_row&)> frames;
  // False: distribution metrics keep no samples, only their quantiles (the
  // report's page), which then need no full sort.
  bool keep_samples = true;
};

// The entity kinds of the rules table, each once, in table order.
std::vector<std::string> entity_kinds();

// Builds the result from walked events: feed every event to add(), then
// finish() once and take result().
class entity_metrics_builder {
 public:
  explicit entity_metrics_builder(entity_metrics_options options);
  ~entity_metrics_builder();
  entity_metrics_builder(const entity_metrics_builder&) = delete;
  entity_metrics_builder& operator=(const entity_metrics_builder&) = delete;

  // As timeline_mapper::add.
  void add(name_info& name, const walk_event& ev, const field_capture* fields,
           std::string_view decode_error = {}, uint64_t seq = 0, std::span<const rule_reading> readings = {});
  // Of several merged traces, events from now on come from trace `file` (1 and up).
  void set_file(uint32_t file, std::string label);
  // Whether events of this name need their fields; by the name alone, from any thread.
  static bool reads_fields(const char* name);
  void finish();
  // The result, once finish() was called.
  entity_metrics_result take_result();
  const timeline_mapper& mapper() const { return *mapper_; }

 private:
  class collector;
  entity_metrics_options options_;
  std::unique_ptr<collector> collector_;
  std::unique_ptr<timeline_mapper> mapper_;
};

}  // namespace svt
