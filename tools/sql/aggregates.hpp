// Aggregates that SQLite lacks and questions about durations need:
//   percentile(x, p)  the p-th percentile (0 <= p <= 100) of the numbers x,
//                     interpolated linearly between the two nearest ranks
//                     (interpolated_quantile, tools/support/statistics.hpp:
//                     rank p/100 * (n - 1), numpy's default)
//   median(x)         percentile(x, 50)
// NULLs and values that are not numbers are skipped; no numbers give NULL.
// p must be the same for every row of a group, or the query fails.
#pragma once

struct sqlite3;

namespace svt {

// Registers the aggregates on `db`; false when SQLite refused them.
bool register_aggregates(sqlite3* db);

}  // namespace svt
