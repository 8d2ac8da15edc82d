// The report's sections per entity (tools/views/report.hpp): per stream a
// panel of small time charts (frames into the sink and drops per second,
// fragment bitrate, time buffering, mean stage latencies), and the entity
// metrics (tools/views/entity_metrics.hpp) that the page's module table,
// top sockets and frame-journey waterfall are drawn from.
//
// It runs the report's one timeline mapper (in an entity_metrics_builder:
// every counter, journey steps), watches its pieces for the charts and hands
// them on to the report's aggregator (`also`). The charts use the report's
// time axis rules: the same bucket count, widened to the same last event,
// so their buckets line up with the report's.
//
// Owns:    the metrics builder and the series.
// Threads: one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tools/support/json_writer.hpp"
#include "tools/views/entity_metrics.hpp"

namespace svt {

struct report_entities_options {
  std::size_t buckets = 240;
  std::size_t max_panels = 16;   // streams with a panel; the rest are counted
  std::size_t max_per_kind = 64; // entities of one kind in the page's tables: the busiest
  uint64_t ns_per_unit = 1;
  const value_names* names = nullptr;
  timeline_options timeline;
  timeline_sink* also = nullptr;  // handed every piece after the charts (the report's aggregator)
};

class report_entities {
 public:
  explicit report_entities(report_entities_options options);
  ~report_entities();
  report_entities(const report_entities&) = delete;
  report_entities& operator=(const report_entities&) = delete;

  // `readings`: as timeline_mapper::add takes them.
  void add(name_info& name, const walk_event& ev, const field_capture* fields, std::string_view decode_error,
           std::span<const rule_reading> readings = {});
  void finish();
  // {"axis": {...}, "panels": [...], "panels_omitted": N, "metrics": {...}}
  void write_json(json_writer& w) const;
  static bool reads_fields(const char* name) { return entity_metrics_builder::reads_fields(name); }
  const timeline_mapper& mapper() const { return builder_->mapper(); }

 private:
  class panels;
  class tee;
  report_entities_options options_;
  std::unique_ptr<panels> panels_;
  std::unique_ptr<tee> tee_;
  std::unique_ptr<entity_metrics_builder> builder_;
  entity_metrics_result result_;
  uint64_t omitted_ = 0;
};

}  // namespace svt
