// Aggregates that SQLite lacks and questions about durations need:
//   percentile(x, p)  the p-th percentile (0 <= p <= 100) of the numbers x,
//                     interpolated linearly between the two nearest ranks
//                     (rank p/100 * (n - 1) of the sorted values, counted
//                     from 0), as numpy's default does; the definition is
//                     tools/support/percentile.hpp, shared with stats --by
//   median(x)         percentile(x, 50)
// NULLs and values that are not numbers are skipped; no numbers give NULL.
// p must be the same for every row of a group, or the query fails.
#pragma once

struct sqlite3;

namespace svt {

// Registers the aggregates on `db`; false when SQLite refused them.
bool register_aggregates(sqlite3* db);

}  // namespace svt
