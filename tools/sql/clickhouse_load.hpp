// Loading traces into ClickHouse through its HTTP interface.
//
// Each trace is walked once by load_trace() (table_load.hpp) into a sink of
// this file; its rows are encoded in RowBinary into one
// buffer per table and sent in large INSERTs by a sender thread while the
// walk goes on. The row of the trace in `files` is written last, after every
// other INSERT of the trace has been acknowledged: readers that take files
// from `files` see a trace whole or not at all. A load that fails part way
// leaves rows under a file_id that `files` never names.
//
// Several traces load in parallel worker processes (the trace libraries keep
// one logger per process, so a process per trace keeps their messages apart).
#pragma once

#include <string>
#include <vector>

#include "tools/sql/clickhouse.hpp"
#include "tools/walk/walk.hpp"

namespace svt {

struct clickhouse_load_options {
  std::string url;
  std::vector<std::string> traces;
  walk_options walk;                   // libraries, filters, --strict, progress
  unsigned jobs = 0;                   // parallel workers; 0: one per core
  bool create_tables = true;           // CREATE TABLE IF NOT EXISTS before loading
  retry_policy retry;
};

// 0: every trace loaded whole; 2: some trace had a fault (what comes before
// it is loaded and the fault is recorded in `files`) or could not be read;
// 3: --strict and some event did not decode; 1: the server could not be
// reached, refused the schema or a load.
int run_load_clickhouse(const clickhouse_load_options& options);

}  // namespace svt
