// The entity metrics (tools/views/entity_metrics.hpp) as a terminal table
// and as JSON: `svtrace stats --by KIND` and its --json.
//
// Text: one row per metric (ENTITY, METRIC, N, VALUE, P50, P90, P99, MAX),
// values in the unit that reads best (durations as ns/us/ms/s, rates per
// second, shares in percent), then per entity with a journey its counts and
// its slowest frames. JSON: the same figures unrounded (times in ns).
//
// Threads: plain functions of a finished result.
#pragma once

#include <string>
#include <string_view>

#include "tools/support/json_writer.hpp"
#include "tools/views/entity_metrics.hpp"

namespace svt {

// Entities of `kind` only; an empty kind: all.
void append_entity_table(std::string& out, const entity_metrics_result& result, std::string_view kind);
void write_entity_json(json_writer& w, const entity_metrics_result& result, std::string_view kind);

// A metric's value as the table shows it, by its unit ("1.53 s", "29.97/s", "12.50 %").
std::string format_metric_value(std::string_view unit, double value);

}  // namespace svt
