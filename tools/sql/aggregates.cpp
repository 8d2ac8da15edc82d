/*
 * Adds percentile and median aggregates to SQLite: each step keeps a group's numbers in a
 * heap-allocated collected whose pointer lives in SQLite's aggregate context, and finish computes
 * the percentile from them and frees it.
 */
#include "tools/sql/aggregates.hpp"

#include <sqlite3.h>

#include <new>
#include <vector>

#include "tools/support/percentile.hpp"

namespace svt {

namespace {

// One group's numbers, kept until the group ends. Owned by SQLite's
// aggregate context, which holds only a pointer to it.
struct collected {
  std::vector<double> values;
  double p = -1;  // the group's percentile, fixed by its first row
};

collected* state_of(sqlite3_context* context, bool make) {
  // The context is zeroed when first made, so the slot starts null; with make false and no row
  // stepped, SQLite returns null and nothing is allocated.
  auto** slot = static_cast<collected**>(sqlite3_aggregate_context(context, make ? sizeof(collected*) : 0));
  if (slot == nullptr) return nullptr;
  if (*slot == nullptr && make) *slot = new (std::nothrow) collected();
  return *slot;
}

void take(sqlite3_context* context, sqlite3_value* value, double p) {
  collected* s = state_of(context, true);
  if (s == nullptr) {
    sqlite3_result_error_nomem(context);
    return;
  }
  // p is fixed before the value check, so NULL rows still set it.
  if (s->p < 0) {
    s->p = p;
  } else if (s->p != p) {
    sqlite3_result_error(context, "percentile: p must be the same for every row of a group", -1);
    return;
  }
  const int type = sqlite3_value_numeric_type(value);
  if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) return;
  try {
    s->values.push_back(sqlite3_value_double(value));
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(context);
  }
}

void percentile_step(sqlite3_context* context, int, sqlite3_value** argv) {
  const int type = sqlite3_value_numeric_type(argv[1]);
  const double p = sqlite3_value_double(argv[1]);
  // The negated range test also rejects NaN.
  if ((type != SQLITE_INTEGER && type != SQLITE_FLOAT) || !(p >= 0 && p <= 100)) {
    sqlite3_result_error(context, "percentile: p must be a number from 0 to 100", -1);
    return;
  }
  take(context, argv[0], p);
}

void median_step(sqlite3_context* context, int, sqlite3_value** argv) { take(context, argv[0], 50); }

void finish(sqlite3_context* context) {
  collected* s = state_of(context, false);
  if (s == nullptr || s->values.empty()) {
    sqlite3_result_null(context);
  } else {
    // For 1, 2, 3, 4 at p 50 the rank is 0.5 * 3 = 1.5, giving 2.5.
    const double result = *percentile(s->values, s->p);
    sqlite3_result_double(context, result);
  }
  // Freed here because SQLite releases only the slot holding the pointer.
  delete s;
}

}  // namespace

bool register_aggregates(sqlite3* db) {
  // Deterministic marks the results as depending only on the inputs.
  const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
  return sqlite3_create_function(db, "percentile", 2, flags, nullptr, nullptr, percentile_step, finish) ==
             SQLITE_OK &&
         sqlite3_create_function(db, "median", 1, flags, nullptr, nullptr, median_step, finish) == SQLITE_OK;
}

}  // namespace svt
