// Table schemas of decoded events, derived from the records themselves.
//
// One rule, used by every SQL sink and by `svtrace schema`:
//   table  = the event name without its leading '/', every byte outside
//            [A-Za-z0-9] turned into '_', lower-cased; a name that would start
//            with a digit or collide with another table or with the fixed
//            tables (events, files) gets "_2", "_3", ... appended in
//            registration order. "/pipeline/acquired_output" -> pipeline_acquired_output
//   column = the field's column (its path without array indices) with '.'
//            turned into '_': "module.module_index" -> module_module_index;
//            a column that collides with a key column of the event tables
//            (file_id, seq, ts) or another column gets a trailing '_'.
//   type   = the width and sign of the library's conversion: %hhu -> u8,
//            %hu -> u16, %u -> u32, %llu -> u64, %i -> i32, %lli -> i64, %g -> f64.
//   arrays = a column whose fields carry an index is an array of that type.
//
// The shapes come from printing one record of every event the libraries
// register (the generator writes one of each), so no schema is written by hand.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/record_fields.hpp"

namespace svt {

struct column_schema {
  std::string name;       // SQL name by the rule above
  std::string column;     // the field column it comes from ("module.module_index")
  value_type type = value_type::unsigned_integer;
  uint8_t bits = 64;
  bool array = false;
};

struct table_schema {
  std::string event_name;  // as the library names it
  std::string table;
  std::vector<column_schema> columns;
};

enum class sql_dialect { sqlite, clickhouse };

// The columns of one record's fields, in print order (array fields once).
std::vector<column_schema> columns_of(std::span<const field> fields);

// SQL identifier of `text` by the rule above, before collision handling.
std::string sql_identifier(std::string_view text);

}  // namespace svt

namespace svt {

struct trace_library;

// The tables of every event the libraries register, in registration order,
// with the rule above applied to names and collisions. The shapes are read
// from a generated trace holding one record of each event. Empty with
// `error` set when the libraries cannot decode it.
std::vector<table_schema> derive_tables(const std::vector<trace_library*>& libraries,
                                        std::string& error);

}  // namespace svt
