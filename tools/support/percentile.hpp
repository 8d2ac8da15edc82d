// The one definition of a percentile that svtrace uses everywhere: the SQL
// aggregate percentile(x, p) (tools/sql/aggregates.*) and the entity metrics
// of `stats --by` (tools/views/entity_metrics.*), so that both give the same
// number for the same values.
//
// percentile(v, p), 0 <= p <= 100: the value at rank p/100 * (n - 1) of the
// sorted values (counted from 0), interpolated linearly between the two
// nearest ranks, as numpy's default does. Empty: no value.
#pragma once

#include <optional>
#include <span>

namespace svt {

// Of values in any order; reorders them (a partial sort).
std::optional<double> percentile(std::span<double> values, double p);
// Of values already sorted ascending; leaves them as they are.
std::optional<double> percentile_of_sorted(std::span<const double> sorted, double p);

}  // namespace svt
