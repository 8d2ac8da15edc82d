// svtrace query: SQL over a loaded database, or over a trace loaded for the query.
#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/commands/cli.hpp"
#include "tools/commands/engine_options.hpp"
#include "tools/sql/aggregates.hpp"
#include "tools/sql/schema.hpp"
#include "tools/sql/sqlite_sink.hpp"
#include "tools/sql/table_load.hpp"
#include "tools/support/output.hpp"
#include "tools/walk/walk.hpp"

namespace svt {

namespace {

constexpr option_def kQueryOptions[] = {
    {"format", 0, "FORM", "table (default): aligned columns; jsonl: one JSON object per row; csv",
     false, "table|jsonl|csv"},
    {"file", 'f', "FILE", "read the SQL statement from FILE (- for standard input)", false, "file"},
};

// More SQL than this is a mistake (a trace given as the SQL file, say); it is
// also what SQLite's prepare can take as one length.
constexpr std::size_t kMaxSqlBytes = std::size_t{1} << 30;

// The whole of `path` ("-": standard input); false with `error` set.
bool read_sql(const std::string& path, std::string& sql, std::string& error) {
  std::FILE* f = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
  const std::string shown = path == "-" ? std::string("standard input") : path;
  if (f == nullptr) {
    error = "cannot open " + shown + ": " + std::strerror(errno);
    return false;
  }
  char block[1 << 16];
  std::size_t n = 0;
  while ((n = std::fread(block, 1, sizeof block, f)) > 0 && sql.size() <= kMaxSqlBytes) sql.append(block, n);
  const bool bad = std::ferror(f) != 0;
  const int e = errno;
  if (f != stdin) std::fclose(f);
  if (bad) error = "cannot read " + shown + ": " + std::strerror(e);
  else if (sql.size() > kMaxSqlBytes) error = shown + " holds more than 1 GiB of SQL";
  return error.empty();
}

int run(const parsed_args& args) {
  const auto& operands = args.operands();
  if (operands.empty() || operands.size() > 2)
    throw usage_error{"query takes a trace or a database, then one SQL statement (or -f FILE, or "
                      "the SQL on standard input)"};
  const std::string& input = operands[0];
  const std::string* sql_file = args.last("file");
  if (operands.size() == 2 && sql_file != nullptr)
    throw usage_error{"the SQL is given twice: as an argument and with -f"};
  const std::string sql_source = operands.size() == 2 ? "" : sql_file ? *sql_file : "-";
  if (sql_source == "-" && input == "-")
    throw usage_error{"the trace is standard input: give the SQL as an argument or with -f FILE"};
  const std::string form = args.last("format") ? *args.last("format") : "table";
  const auto format = result_format_named(form);
  if (!format) throw usage_error{"--format must be table, jsonl or csv, not '" + form + "'"};

  std::string error;
  std::string sql;
  if (operands.size() == 2) {
    sql = operands[1];
  } else if (!read_sql(sql_source, sql, error)) {
    report(error);
    return kUsage;
  }

  // Created before the trace is loaded, so that an output that cannot be
  // written is refused at once; the rows appear whole in a file, or not at
  // all when the statement fails. Rows written over the trace or database
  // they come from would destroy it.
  const std::string destination = args.last("output") ? *args.last("output") : "-";
  if (same_file(input, destination)) {
    report("will not write " + destination + ": it is the " +
           (is_sqlite_database(input) ? "database" : "trace") + " being read");
    return kUsage;
  }
  output out;
  if (!out.open(destination, error)) {
    report(error);
    return kUsage;
  }
  const auto query = [&](sqlite3* db) {
    if (!register_aggregates(db)) {
      report("cannot add percentile() and median() to the connection");
      out.abandon();
      return kUsage;
    }
    const bool ran = run_sql(db, sql, *format, out, error);
    if (!ran || (!out.failed() && !out.flush()) || out.failed()) {
      report(ran ? out.failure_message() : error);
      out.abandon();
      return kUsage;
    }
    if (!out.commit(error)) {
      report(error);
      return kUsage;
    }
    return kOk;
  };

  if (is_sqlite_database(input)) {
    std::vector<const char*> for_traces = {"library", "strict"};
    for (const option_def& selection : groups::filters.options) for_traces.push_back(selection.name);
    for (const char* option : for_traces)
      if (args.has(option))
        throw usage_error{std::string("--") + option + " applies to a trace; " + input +
                          " is a database: say it in the SQL"};
    sqlite3* db = nullptr;
    // Read-only: a query never changes a loaded database.
    if (sqlite3_open_v2(input.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      report("cannot open " + input + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
      sqlite3_close(db);
      out.abandon();
      return kUsage;
    }
    harden(db);
    // A write that did not finish (a load killed part way) leaves its
    // journal hot: the first reader must roll the write back, which a
    // read-only connection may not do. Say so, rather than SQLite's
    // "attempt to write a readonly database".
    if (sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) != SQLITE_OK &&
        sqlite3_extended_errcode(db) == SQLITE_READONLY_ROLLBACK) {
      report("cannot read " + input + ": a write to it did not finish (" + input +
             "-journal holds what it changed); query only reads, and the first program that opens " +
             input + " for writing rolls the write back, e.g. sqlite3 " + input + " 'PRAGMA quick_check'");
      sqlite3_close(db);
      out.abandon();
      return kUsage;
    }
    const int code = query(db);
    sqlite3_close(db);
    return code;
  }

  // A trace: loaded into a private database that lives as long as the query.
  walk_options options = walk_options_of(args, input);
  std::vector<event_shape> shapes = library_shapes(options.libraries, error);
  if (!error.empty()) {
    out.abandon();
    report(error);
    return kUsage;
  }
  sqlite_loader loader(std::move(shapes));
  if (!loader.open_temporary(error)) {
    out.abandon();
    report(error);
    return kUsage;
  }
  walk w(std::move(options));
  if (const int code = w.open(); code != kOk) {
    out.abandon();
    return code;
  }
  const bool loaded = load_trace(w, loader, nullptr, error);
  const int walked = w.finish();
  if (!loaded || !loader.finish(error)) {
    out.abandon();
    report("cannot load " + input + " for the query: " + error);
    return kUsage;
  }
  const int code = query(loader.connection());
  return code != kOk ? code : walked;
}

}  // namespace

extern const command_def query_command{
    "query",
    "TRACE|DB [SQL]",
    "SQL over a database from load, or over a trace directly",
    "Runs one SQL statement (SQLite) and prints its rows: an aligned table, JSON Lines or CSV. "
    "The statement is the argument after TRACE or DB (taken as SQL even when it starts with - or "
    "--, a comment), or the contents of -f FILE, or else standard input. "
    "DB is a database made by load, opened read-only. A TRACE is loaded first into a private "
    "temporary database that is deleted afterwards (the selection options apply to it); to ask "
    "many questions of a large trace, load it once. Tables: files, events, spans, counters, frames, and "
    "one per event type (svtrace schema); besides SQLite's functions, percentile(x, p) (p from 0 "
    "to 100, interpolated between the nearest ranks) and median(x); e.g. SELECT entity, "
    "percentile(dur, 99) FROM spans WHERE kind = 'input held' GROUP BY entity.",
    {groups::output,
     {"query", kQueryOptions},
     groups::filters,
     groups::decoding,
     groups::input, groups::libraries},
    &run,
    false,
    2};

}  // namespace svt
