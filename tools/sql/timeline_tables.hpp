// The timeline in SQL: the spans and counter points that `export --chrome`
// draws, as rows of two derived tables, and each event's failure flag for its
// events row. Both come from the one timeline mapper (tools/views/timeline.hpp)
// over the rules table, so a span in the database is a span in the export.
//
//   spans     one row per span the export draws of a kind ("X"), and one per
//             start without an end or end without a start (the export's
//             "(no end)" and "(no start)" instants): `missing` says which.
//   counters  one row per counter point ("C"): the series (the rule's line,
//             "bytes sent"), its entity, the event's raw ts and seq, the value.
//   frames    one row per frame a journey followed (tools/views/entity_metrics.hpp,
//             the same code as `stats --by stream`): its stream, its timestamp,
//             the time of each step (null: not seen), the outcome and the total.
//
// Times: start_ts and end_ts are the raw timestamps of the opening and
// closing events, as events.ts holds them, so that spans and events meet in
// one time range; dur is measured on the mapper's monotone timeline (each
// timestamp raised to the greatest before it), as the export's "dur", so it
// is never negative. The two differ only where a trace's time steps back.
// A frame's step times are on that monotone timeline too, as the journey
// measures them, so differences of two steps are its stage latencies.
//
// Owns:    the mapper (in an entity metrics builder, whose journey feeds the
//          frames table) and its open spans (no record text: keep_records off).
// Threads: one thread, like the load that drives it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "tools/sql/schema.hpp"
#include "tools/sql/table_sink.hpp"
#include "tools/views/entity_metrics.hpp"
#include "tools/views/timeline.hpp"
#include "tools/walk/walk.hpp"

namespace svt {

// The schemas of spans, counters and frames, in that order.
std::span<const table_schema> timeline_table_schemas();

class timeline_tables final : private timeline_sink {
 public:
  explicit timeline_tables(table_sink& sink);
  ~timeline_tables() override;
  timeline_tables(const timeline_tables&) = delete;
  timeline_tables& operator=(const timeline_tables&) = delete;

  // Asks the sink for the tables' indexes, for the file being loaded.
  bool begin(std::string& error);
  // One selected event at position `seq` of its trace (its record decoded,
  // or not decodable): the rows it completes go to the sink, and `failure`
  // says whether the rules call it a failure.
  bool add(walk_view& event, uint64_t seq, bool& failure, std::string& error);
  // The end of the trace: open windows close, other open spans become
  // starts without an end.
  bool finish(std::string& error);

 private:
  void process(uint32_t, std::string_view, uint32_t) override {}
  void thread(track_ref, std::string_view, uint32_t) override {}
  void span(const span_piece& piece) override;
  void instant(const instant_piece&) override {}
  void counter(const counter_piece& piece) override;
  void event(const walk_event&, std::string_view, bool, bool failure) override { failure_ = failure; }
  void put(std::size_t table, std::span<const table_cell> row);
  void frame(const journey_row& row);

  table_sink& sink_;
  std::unique_ptr<entity_metrics_builder> builder_;
  std::size_t spans_ = 0, counters_ = 0, frames_ = 0;  // the sink's indexes
  bool failure_ = false;                  // of the event being added
  std::string error_;                     // the sink's first failure; nothing is put after it
};

}  // namespace svt
