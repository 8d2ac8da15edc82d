/*
 * Derives SQL table and column names and types from event fields and writes the DDL that creates
 * them. table_set hands out table names in registration order and keeps them unique against the
 * fixed tables, the derived tables, earlier tables and reserved names, comparing names without
 * regard to ASCII case. schema_ddl assembles the SQLite text from the fixed tables, the derived
 * tables, the event tables and the indexes, in that order. For ClickHouse it joins the statements
 * that clickhouse_ddl returns.
 */
#include "tools/sql/schema.hpp"

#include <algorithm>

#include "tools/sql/clickhouse.hpp"
#include "tools/sql/timeline_tables.hpp"
#include "tools/support/json_text.hpp"

namespace svt {

namespace {

// ASCII only: other bytes pass through unchanged, and unlike std::tolower the result does not
// depend on the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool starts_with_digit(std::string_view s) {
  return !s.empty() && s.front() >= '0' && s.front() <= '9';
}

}  // namespace

std::string sql_identifier(std::string_view text) {
  // Only one leading '/' is dropped, and each byte maps to one output byte.
  // "/Pipeline/Acquired-Output" becomes "pipeline_acquired_output", and a two-byte UTF-8 letter
  // becomes "__".
  if (!text.empty() && text.front() == '/') text.remove_prefix(1);
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out += alnum ? lower(c) : '_';
  }
  return out;
}

std::vector<column_schema> columns_of(std::span<const field> fields) {
  std::vector<column_schema> columns;
  // A name is taken if it matches a key column (file_id, seq, ts) or a column already made for
  // this record.
  const auto taken = [&](std::string_view name) {
    for (std::string_view key : kKeyColumns)
      if (same_name(key, name)) return true;
    for (const column_schema& c : columns)
      if (same_name(c.name, name)) return true;
    return false;
  };
  for (const field& f : fields) {
    // Every element of an array shares its column; the first one makes it.
    if (f.index >= 0 && std::any_of(columns.begin(), columns.end(),
                                    [&](const column_schema& c) { return c.column == f.column; }))
      continue;
    column_schema c;
    c.column = std::string(f.column);
    // Built by appending: assigning "_" here trips g++ 12's -Wrestrict at -O3.
    for (const char ch : c.column) c.name.push_back(ch == '.' ? '_' : ch);
    if (c.name.empty()) c.name.push_back('_');
    while (taken(c.name)) c.name.push_back('_');
    c.type = f.value.type;
    c.bits = f.value.bits;
    c.array = f.index >= 0;
    columns.push_back(std::move(c));
  }
  return columns;
}

std::string_view type_name(value_type type, uint8_t bits) {
  switch (type) {
    case value_type::real:
      return "f64";
    case value_type::signed_integer:
      // Widths round up to the next size, so 12 bits gives "i16", 0 bits gives "i8" and anything
      // above 32 gives "i64".
      return bits <= 8 ? "i8" : bits <= 16 ? "i16" : bits <= 32 ? "i32" : "i64";
    case value_type::unsigned_integer:
      return bits <= 8 ? "u8" : bits <= 16 ? "u16" : bits <= 32 ? "u32" : "u64";
  }
  return "u64";
}

bool table_set::taken(std::string_view table) const {
  // An empty name counts as taken, so the event "/" gets a suffix and becomes "_2".
  if (table.empty()) return true;
  for (std::string_view fixed : kFixedTables)
    if (same_name(fixed, table)) return true;
  for (const table_schema& t : derived_tables())
    if (same_name(t.table, table)) return true;
  for (const table_schema& t : tables_)
    if (same_name(t.table, table)) return true;
  for (const std::string& r : reserved_)
    if (same_name(r, table)) return true;
  return false;
}

const table_schema& table_set::add(std::string_view event_name,
                                   std::vector<column_schema> columns) {
  const std::string base = sql_identifier(event_name);
  std::string table = base;
  // A name that starts with a digit gets a suffix even when it is free: "/2d" becomes "2d_2". If
  // "x_2" is already in use, the loop moves on to "x_3".
  if (starts_with_digit(base) || taken(base)) {
    for (unsigned n = 2;; ++n) {
      table = base + "_" + std::to_string(n);
      if (!taken(table)) break;
    }
  }
  tables_.push_back(table_schema{std::string(event_name), std::move(table), std::move(columns)});
  return tables_.back();
}

bool table_set::adopt(table_schema table) {
  // Unlike add(), adopt() never renames a table. It also refuses an event that already has a
  // table.
  if (taken(table.table) || find(table.event_name) != nullptr) return false;
  tables_.push_back(std::move(table));
  return true;
}

void table_set::reserve(std::string_view table) {
  // A name that is already taken is skipped, so reserved_ never holds duplicates.
  if (!taken(table)) reserved_.emplace_back(table);
}

const table_schema* table_set::find(std::string_view event_name) const {
  // add() does not check for an event that is already present, so this returns the first table
  // registered for that event.
  for (const table_schema& t : tables_)
    if (t.event_name == event_name) return &t;
  return nullptr;
}

// Each shape field is copied into a field so that both overloads name and type columns by one
// rule.
std::vector<column_schema> columns_of(const event_shape& shape) {
  std::vector<field> fields;
  fields.reserve(shape.fields.size());
  for (const field_shape& f : shape.fields) {
    field v;
    v.path = f.path;
    v.column = f.column;
    v.index = f.index;
    v.value.type = f.type;
    v.value.bits = f.bits;
    fields.push_back(v);
  }
  return columns_of(fields);
}

std::span<const table_schema> derived_tables() {
  // Another derived table joins here, after these: its schema, and rows
  // handed to table_sink::derived_row() by whatever makes them.
  static const std::vector<table_schema> tables = [] {
    std::vector<table_schema> all;
    for (const table_schema& t : timeline_table_schemas()) all.push_back(t);
    return all;
  }();
  return tables;
}

table_set tables_of(std::span<const event_shape> shapes) {
  table_set set;
  for (const event_shape& shape : shapes) {
    // Shapes are added in order, so where two names collide, the earlier shape keeps the plain
    // name.
    set.add(shape.event_name, columns_of(shape));
  }
  return set;
}

std::optional<sql_dialect> dialect_named(std::string_view text) {
  if (text == "sqlite") return sql_dialect::sqlite;
  if (text == "clickhouse") return sql_dialect::clickhouse;
  return std::nullopt;
}

std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (const char c : name) {
    // An embedded quote is doubled: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

namespace {

// A comment that cannot end early: a column's source path is record text.
std::string comment(std::string_view text) {
  std::string out = " -- ";
  // Line breaks become spaces so the text cannot end the comment and run on as SQL.
  for (const char c : text) out += (c == '\n' || c == '\r') ? ' ' : c;
  return out;
}

}  // namespace

std::string sqlite_fixed_tables_ddl() {
  return "CREATE TABLE files (\n"
         "  file_id INTEGER PRIMARY KEY,\n"
         "  path TEXT NOT NULL UNIQUE,     -- absolute path of the trace when it was loaded\n"
         "  size INTEGER NOT NULL,         -- bytes\n"
         "  events INTEGER NOT NULL,       -- events loaded from it\n"
         "  complete INTEGER NOT NULL,     -- 1: read to its end; 0: cut short by a fault\n"
         "  fault_offset INTEGER,          -- byte offset of the fault, else null\n"
         "  fault_message TEXT             -- the fault as svtrace reports it, else null\n"
         ");\n"
         "CREATE TABLE events (\n"
         "  file_id INTEGER NOT NULL REFERENCES files(file_id),\n"
         "  seq INTEGER NOT NULL,          -- 0 for a file's first event\n"
         "  ts INTEGER NOT NULL,\n"
         "  name TEXT,                     -- null: the id was never assigned a name\n"
         "  id INTEGER NOT NULL,\n"
         "  size INTEGER NOT NULL,         -- payload bytes\n"
         "  error TEXT,                    -- null: decoded; 'unknown id', 'no descriptor', "
         "'decode failed'\n"
         "  failure INTEGER,               -- 1: a failure by the timeline rules (docs/timeline.md), "
         "else 0; null in rows of an earlier svtrace\n"
         "  PRIMARY KEY (file_id, seq)\n"
         ") WITHOUT ROWID;\n";
}

const char* sqlite_type(const column_schema& c) {
  return c.array || c.text ? "TEXT" : c.type == value_type::real ? "REAL" : "INTEGER";
}

std::string sqlite_table_ddl(const table_schema& table) {
  // A derived table has no seq or ts, only file_id and its own columns. No key clause follows
  // them, so the last column takes no comma.
  if (table.derived) {
    // A rowid table: rows have no key of their own, and are read by file,
    // kind or time rather than looked up one by one.
    std::string out = "CREATE TABLE " + quote_identifier(table.table) + " (" + comment(table.event_name) +
                      "\n  file_id INTEGER NOT NULL REFERENCES files(file_id),\n";
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
      const column_schema& c = table.columns[i];
      out += "  " + quote_identifier(c.name) + " " + sqlite_type(c) + (c.nullable ? "" : " NOT NULL") +
             (i + 1 < table.columns.size() ? "," : "") + comment(c.column) + "\n";
    }
    return out + ");\n";
  }
  std::string name;
  // The event name is written as a JSON string inside the column comment.
  append_json_string(name, table.event_name);
  std::string out = "CREATE TABLE " + quote_identifier(table.table) + " (" +
                    comment("event " + name) +
                    "\n  file_id INTEGER NOT NULL,\n  seq INTEGER NOT NULL,\n"
                    "  ts INTEGER NOT NULL,\n";
  for (const column_schema& c : table.columns) {
    // Array and integer columns are NOT NULL, but real columns allow null. The comment reads like
    // "array of u16 module.x".
    out += "  " + quote_identifier(c.name) +
           (c.array                      ? " TEXT NOT NULL,"
            : c.type == value_type::real ? " REAL,"
                                         : " INTEGER NOT NULL,") +
           comment(std::string(c.array ? "array of " : "") +
                   std::string(type_name(c.type, c.bits)) + " " + c.column) +
           "\n";
  }
  // Every row of an event table must match an events row with the same (file_id, seq).
  out +=
      "  PRIMARY KEY (file_id, seq),\n  FOREIGN KEY (file_id, seq) REFERENCES events(file_id, "
      "seq)\n"
      ") WITHOUT ROWID;\n";
  return out;
}

std::string sqlite_ts_index_ddl() { return "CREATE INDEX \"events:ts\" ON events(ts);\n"; }
std::string sqlite_name_index_ddl() { return "CREATE INDEX \"events:name\" ON events(name);\n"; }
std::string sqlite_index_ddl() { return sqlite_ts_index_ddl() + sqlite_name_index_ddl(); }

std::optional<std::string> schema_ddl(std::span<const table_schema> tables, sql_dialect dialect) {
  switch (dialect) {
    case sql_dialect::sqlite: {
      // files and events come first because the derived and event tables refer to them; the
      // indexes come last.
      std::string out = sqlite_fixed_tables_ddl();
      for (const table_schema& t : derived_tables()) out += sqlite_table_ddl(t);
      for (const table_schema& t : tables) out += sqlite_table_ddl(t);
      return out + sqlite_index_ddl();
    }
    case sql_dialect::clickhouse: {
      std::string out;
      // Each statement returned by clickhouse_ddl gets ";\n" appended, as the SQLite text already
      // has.
      for (const std::string& statement : clickhouse_ddl({tables.begin(), tables.end()}, {}))
        out += statement + ";\n";
      return out;
    }
  }
  // Reached only for a dialect value outside the enum.
  return std::nullopt;
}

}  // namespace svt
