// svtrace report: one self-contained HTML page about a trace, aggregated
// while the trace streams by, so that its size and the memory it takes do
// not grow with the number of events.
//
// - per event name: count, payload bytes, failures, undecoded events, rate;
// - series over the trace's time axis in a fixed number of buckets (the
//   bucket width doubles, merging neighbours, whenever the trace outgrows it):
//   events per group, failures per group, undecoded events, bytes per socket and
//   connection, time spent in each controller and stream state;
// - per span kind (paired by the timeline table, the same as the export):
//   a quantile sketch of durations, the slowest spans, unmatched ends;
// - per entity (tools/views/report_entities.hpp): the metrics of
//   `stats --by`, per-stream charts and the slowest frames' journeys.
//
// The page draws its charts with a small script of its own from the data
// embedded in it: no network, no third-party code.
//
// Owns:       all aggregates; bounded by the number of event names, groups,
//             span kinds and (capped) entities, except the exact quantiles
//             of the sections per entity, which keep 8 bytes per span or
//             level sample until the page is written.
// Threads:    one thread; make_tally()'s tallies are filled on any.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/views/timeline.hpp"

namespace svt {

// Quantiles of a stream of non-negative integers with a relative error bound:
// values fall into logarithmic buckets [g^(i-1), g^i) with g = (1+a)/(1-a),
// and a bucket answers with the value whose relative distance to both of its
// ends is a. Zero has a bucket of its own; min and max are exact.
class quantile_sketch {
 public:
  explicit quantile_sketch(double relative_accuracy = 0.01);
  void add(uint64_t value);
  uint64_t count() const { return count_; }
  uint64_t min() const { return min_; }
  uint64_t max() const { return max_; }
  double mean() const { return count_ ? sum_ / static_cast<double>(count_) : 0; }
  // The value at rank floor(q * (count - 1)) of the sorted values, within the
  // relative accuracy; 0 when empty.
  double quantile(double q) const;
  // Counts per power-of-two range [2^k, 2^(k+1)) (k = -1: zero), for histograms.
  std::map<int, uint64_t> binary_histogram() const;

 private:
  std::size_t index_of(uint64_t value) const;
  double value_of(std::size_t index) const;

  double gamma_, log_gamma_;
  std::vector<uint64_t> buckets_;  // index 0: value 0; index i >= 1: (g^(i-2), g^(i-1)]
  uint64_t count_ = 0, min_ = UINT64_MAX, max_ = 0;
  double sum_ = 0;
};

// A time axis of `buckets` equal buckets starting at the first event; each
// registered series has one value per bucket. When a time falls beyond the
// axis, the bucket width doubles and neighbouring values are summed.
class bucket_axis {
 public:
  explicit bucket_axis(std::size_t buckets = 240, uint64_t initial_width = 1024);
  void start(uint64_t origin) { origin_ = origin; }
  // Registers a series; the axis keeps the pointer (the vector must live as long).
  void attach(std::vector<double>& series);
  // The bucket of `ts` (ts >= origin), widening the axis as needed.
  std::size_t bucket(uint64_t ts);
  // Adds to each bucket the part of [from, to) that falls into it (ts >= origin).
  void spread(std::vector<double>& series, uint64_t from, uint64_t to);
  uint64_t origin() const { return origin_; }
  uint64_t width() const { return width_; }
  std::size_t size() const { return size_; }

 private:
  void widen(uint64_t offset);
  void set_reach();

  std::size_t size_;
  uint64_t origin_ = 0, width_;
  // What bucket() divides by, ahead: width_ * size_ (UINT64_MAX when more),
  // which an offset must stay below, and log2(width_) when width_ is a power
  // of two (the default widths are), else -1.
  uint64_t reach_ = 0;
  int shift_ = -1;
  std::vector<std::vector<double>*> series_;
};

struct report_options {
  uint64_t ns_per_unit = 1;
  std::string source;
  std::size_t buckets = 240;
  std::size_t slowest = 10;          // spans listed per kind
  std::size_t max_traffic_entities = 64;
  std::size_t max_state_entities = 32;
  std::size_t max_states = 12;       // per entity; more are drawn as "other"
  timeline_options timeline;
};

class report_builder {
 public:
  explicit report_builder(report_options options);
  ~report_builder();
  report_builder(const report_builder&) = delete;
  report_builder& operator=(const report_builder&) = delete;

  // `name` is the walk's for `ev`. `fields` null: the event did not decode
  // (`decode_error` says why), or it did and needs_fields() said no. The
  // record text is not needed.
  void add(name_info& name, const walk_event& ev, const field_capture* fields, std::string_view decode_error = {});
  // Whether the report reads fields of events of this name; others need only
  // decode. The same answer from any thread, by the name alone:
  bool needs_fields(const char* name) { return mapper_->needs_fields(name); }
  // (The per-entity sections read every counter and journey step.)
  static bool reads_fields(const char* name) {
    return name != nullptr && timeline_reads_fields(name, true);
  }
  // On a parallel walk: the per-name counts and their series are summed on
  // the walking threads, in a tally per chunk (any thread may make one),
  // and taken here before the chunk's events are add()ed. What the timeline
  // rules read of each record is taken there too (timeline_readings), so
  // that this thread, which every event passes through in order, reads only
  // that; the tally must then outlive the add() of the chunk's events.
  std::unique_ptr<walk::event_tally> make_tally() const;
  void take_tally(walk::event_tally& tally, walk& w);
  void finish();

  // The aggregates as one JSON object (what the page draws).
  std::string data_json() const;
  // The whole page.
  std::string html() const;
  // A section (HTML) shown first: the comparison with a baseline trace.
  void set_baseline_section(std::string html) { baseline_html_ = std::move(html); }

 private:
  class aggregator;
  std::unique_ptr<aggregator> aggregator_;
  // The sections per entity (report_entities.hpp); their mapper is the
  // report's one, and hands every piece on to the aggregator.
  std::unique_ptr<class report_entities> entities_;
  const timeline_mapper* mapper_ = nullptr;
  std::size_t buckets_ = 0;
  // The readings of the chunk being added, and its next event's place in them.
  const timeline_readings* readings_ = nullptr;
  std::size_t next_reading_ = 0;
  std::string baseline_html_;
};

}  // namespace svt
