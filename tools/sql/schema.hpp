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
//
// Details the rule leaves open, settled here:
//   - an empty table name (the event "/") counts as taken, so it becomes "_2";
//   - collisions compare names without regard to ASCII case, as SQL does;
//     a column that still collides after one '_' gets another, until free;
//   - an empty column (a record printing the key "") is named "_";
//   - DDL always quotes table and column names, so a name that starts with a
//     digit or is a keyword ("order") is still a valid identifier.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/host/sample.hpp"
#include "tools/record/record_fields.hpp"
#include "tools/record/shape.hpp"

namespace svt {

struct column_schema {
  std::string name;    // SQL name by the rule above
  std::string column;  // the field column it comes from ("module.module_index");
                       // in a derived table, what the column holds (its DDL comment)
  value_type type = value_type::unsigned_integer;
  uint8_t bits = 64;
  bool array = false;
  bool text = false;      // derived tables only: text rather than a number
  bool nullable = false;  // derived tables only: may be null
};

struct table_schema {
  std::string event_name;  // as the library names it; empty for a derived table
  std::string table;
  std::vector<column_schema> columns;
  // Derived tables (spans, counters: rows the walk derives, not one per
  // event) are keyed by file_id alone, which the sink puts first; `event_name`
  // then says what a row is, for the DDL's comment.
  bool derived = false;
};

enum class sql_dialect { sqlite, clickhouse };

// The columns of one record's fields, in print order (array fields once).
std::vector<column_schema> columns_of(std::span<const field> fields);

// SQL identifier of `text` by the rule above, before collision handling.
std::string sql_identifier(std::string_view text);

// The columns of a record of that shape, by the rule above.
std::vector<column_schema> columns_of(const event_shape& shape);

// "u8", "i64", "f64": the rule's name for a value's type and width.
std::string_view type_name(value_type type, uint8_t bits);

// ---- Tables -----------------------------------------------------------------------

// The names of the tables every database has besides the event and derived tables.
inline constexpr std::string_view kFixedTables[] = {"events", "files"};

// The derived tables, in the order the DDL creates them: each defined once
// (tools/sql/timeline_tables.hpp for spans and counters); sinks create them
// beside the fixed tables, load_trace() fills them, `svtrace schema` prints
// them. Their names are taken like the fixed tables'.
std::span<const table_schema> derived_tables();
// The key columns that start every event table.
inline constexpr std::string_view kKeyColumns[] = {"file_id", "seq", "ts"};

// Tables of a set of events, named by the rule in the order given.
class table_set {
 public:
  // Adds the table of one event; names already in use (by earlier tables, or
  // taken from an existing database with reserve()) push it to a suffix.
  const table_schema& add(std::string_view event_name, std::vector<column_schema> columns);
  // Takes a table as an existing database names it; false when the name or
  // the event is already taken.
  bool adopt(table_schema table);
  // Marks a table name as taken without a schema of ours (found in a database).
  void reserve(std::string_view table);
  // The table of an event, or null.
  const table_schema* find(std::string_view event_name) const;
  const std::vector<table_schema>& tables() const { return tables_; }

 private:
  bool taken(std::string_view table) const;
  std::vector<table_schema> tables_;
  std::vector<std::string> reserved_;
};

// Tables of all shapes, in order.
table_set tables_of(std::span<const event_shape> shapes);

// ---- DDL --------------------------------------------------------------------------

// "sqlite" or "clickhouse"; nullopt for any other text.
std::optional<sql_dialect> dialect_named(std::string_view text);

// `name` as a quoted SQL identifier ("a""b" for a"b).
std::string quote_identifier(std::string_view name);

// The statements that create the fixed tables, every event table and their
// indexes in `dialect`, each ending in ";\n". Nullopt when this build has no
// writer for the dialect.
//
// SQLite: files(file_id, path, size, events, complete, fault_offset,
// fault_message); events(file_id, seq, ts, name, id, size, error, failure)
// keyed by (file_id, seq); the derived tables (spans, counters), each with
// file_id first; one table per event type keyed by the same pair, which
// refers to its events row. Integers are INTEGER (a u64 above 2^63-1 is stored
// as the nearest REAL, the one value SQLite cannot hold exactly), f64 is REAL,
// an array is TEXT holding a JSON array ("[10,20,0]", json_each() unnests it).
// Indexes on events(ts) and events(name), named "events:ts" and "events:name":
// a ':' no table name by the rule contains. An event table is keyed by
// (file_id, seq), the order of the trace; it has no index of its own on ts
// (one per table cost a third more load time), so a time range on one table
// reads that event type's rows, or goes through events(ts) with a join.
std::optional<std::string> schema_ddl(std::span<const table_schema> tables, sql_dialect dialect);

// The SQLite pieces separately, for a loader that creates indexes after a
// bulk load and tables as it meets new events.
std::string sqlite_fixed_tables_ddl();
std::string sqlite_table_ddl(const table_schema& table);  // an event table or a derived one
// SQLite's type of a column, as the DDL declares it: "INTEGER", "REAL", "TEXT".
const char* sqlite_type(const column_schema& column);
std::string sqlite_index_ddl();
// The two apart: maintaining the name index while inserting costs a third
// of sorting a million names into it afterwards; the ts index, whose keys
// arrive in order, is cheapest built at the end.
std::string sqlite_name_index_ddl();
std::string sqlite_ts_index_ddl();

}  // namespace svt
