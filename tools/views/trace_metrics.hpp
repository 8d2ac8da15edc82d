// The metrics of one trace that two traces are compared by
// (tools/views/compare.hpp), gathered while the trace streams by:
//
// - per event type: how many, and how many the timeline table marks as
//   failures, with their counts over the trace's time in buckets (how bursty
//   they are widens the test of their rate);
// - per span kind: every complete span's duration, paired by the timeline
//   mapper exactly as the export and the report pair them;
// - per entity: the entity metrics model (tools/views/entity_metrics.hpp),
//   from a mapper of its own: a module's holds, a stream's frames into the
//   sink, drops and stage latencies, a socket's short transfers and errors.
//
// Owns:    the durations (8 bytes per complete span, twice: per kind and
//          per entity) and per event type a few counters and two bucket
//          series; names past a bound share one row, entities past the
//          mapper's bound share one.
// Threads: one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tools/views/compare.hpp"
#include "tools/views/entity_metrics.hpp"
#include "tools/views/timeline.hpp"

namespace svt {

struct trace_metrics_options {
  uint64_t ns_per_unit = 1;  // of the trace's timestamps
  std::string source;
  timeline_options timeline;
};

class trace_metrics {
 public:
  explicit trace_metrics(trace_metrics_options options);
  ~trace_metrics();
  trace_metrics(const trace_metrics&) = delete;
  trace_metrics& operator=(const trace_metrics&) = delete;

  // `name` is the walk's for `ev`. `fields` null: the event did not decode
  // (`decode_error` says why), or it did and reads_fields() said no.
  void add(name_info& name, const walk_event& ev, const field_capture* fields, std::string_view decode_error = {});
  // Whether events of this name need their fields; by the name alone, the
  // same answer from any thread.
  static bool reads_fields(const char* name);
  // Ends the walk's spans; then metrics() may be taken, once.
  void finish();
  metric_set metrics();

 private:
  class collector;
  std::unique_ptr<collector> collector_;
  std::unique_ptr<timeline_mapper> mapper_;
  std::unique_ptr<entity_metrics_builder> entities_;  // per entity, by its own mapper
};

// Walks `w` (opened) into `m`, on the walk's threads, and finishes `m`.
void gather_metrics(walk& w, trace_metrics& m);

}  // namespace svt
