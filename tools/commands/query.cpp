// svtrace query: SQL over a loaded database, or over a trace loaded for the query.
#include <sqlite3.h>

#include "tools/commands/cli.hpp"
#include "tools/commands/engine_options.hpp"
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
};

int run(const parsed_args& args) {
  const auto& operands = args.operands();
  if (operands.size() != 2)
    throw usage_error{"query takes a trace or a database, then one SQL statement"};
  const std::string& input = operands[0];
  const std::string& sql = operands[1];
  const std::string form = args.last("format") ? *args.last("format") : "table";
  const auto format = result_format_named(form);
  if (!format) throw usage_error{"--format must be table, jsonl or csv, not '" + form + "'"};

  output out;
  std::string error;
  const auto open_output = [&] {
    if (out.open(args.last("output") ? *args.last("output") : "-", error)) return true;
    report(error);
    return false;
  };
  // The rows appear whole in a file, or not at all when the statement fails.
  const auto query = [&](sqlite3* db) {
    if (!open_output()) return kUsage;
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
    for (const char* option : {"name", "exclude", "from", "to", "where", "library", "strict"})
      if (args.has(option))
        throw usage_error{std::string("--") + option + " applies to a trace; " + input +
                          " is a database: say it in the SQL"};
    sqlite3* db = nullptr;
    // Read-only: a query never changes a loaded database.
    if (sqlite3_open_v2(input.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      report("cannot open " + input + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
      sqlite3_close(db);
      return kUsage;
    }
    harden(db);
    const int code = query(db);
    sqlite3_close(db);
    return code;
  }

  // A trace: loaded into a private database that lives as long as the query.
  walk_options options = walk_options_of(args, input);
  std::vector<event_shape> shapes = library_shapes(options.libraries, error);
  if (!error.empty()) {
    report(error);
    return kUsage;
  }
  sqlite_loader loader(std::move(shapes));
  if (!loader.open_temporary(error)) {
    report(error);
    return kUsage;
  }
  walk w(std::move(options));
  if (const int code = w.open(); code != kOk) return code;
  const bool loaded = load_trace(w, loader, nullptr, error);
  const int walked = w.finish();
  if (!loaded || !loader.finish(error)) {
    report("cannot load " + input + " for the query: " + error);
    return kUsage;
  }
  const int code = query(loader.connection());
  return code != kOk ? code : walked;
}

}  // namespace

extern const command_def query_command{
    "query",
    "TRACE|DB SQL",
    "SQL over a database from load, or over a trace directly",
    "Runs one SQL statement (SQLite) and prints its rows: an aligned table, JSON Lines or CSV. "
    "DB is a database made by load, opened read-only. A TRACE is loaded first into a private "
    "temporary database that is deleted afterwards (the selection options apply to it); to ask "
    "many questions of a large trace, load it once. Tables: files, events, and one per event type "
    "(svtrace schema); e.g. SELECT name, count(*) FROM events GROUP BY name.",
    {groups::output,
     {"query", kQueryOptions},
     groups::filters,
     groups::decoding,
     groups::libraries},
    &run};

}  // namespace svt
