// svtrace schema: the DDL of the trace tables, derived from the libraries.
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "tools/clickhouse.hpp"
#include "tools/cli.hpp"
#include "tools/printer.hpp"
#include "tools/schema.hpp"
#include "tools/walk.hpp"

namespace svt {

namespace {

constexpr option_def kSchemaOptions[] = {
    {"dialect", 0, "NAME", "SQL dialect: sqlite (default) or clickhouse", false, "sqlite|clickhouse"},
    {"cluster", 0, "NAME",
     "clickhouse: MergeTree tables in --local-database on every server, and Distributed tables "
     "over cluster NAME, sharded by file, in the current database"},
    {"local-database", 0, "DB", "clickhouse with --cluster: database of each server's shard "
                                "(default svtrace_local)"},
};
constexpr option_def kLibraryOption[] = {
    {"library", 0, "PATH", "use this trace library instead of the default pair (repeatable)", false,
     "file"},
};

int run(const parsed_args& args) {
  if (!args.operands().empty()) throw usage_error{"schema takes no file argument"};
  const std::string dialect = args.last("dialect") ? *args.last("dialect") : "sqlite";
  if (dialect != "sqlite" && dialect != "clickhouse")
    throw usage_error{"--dialect must be sqlite or clickhouse, not '" + dialect + "'"};
  clickhouse_layout layout;
  if (const auto* c = args.last("cluster")) layout.cluster = *c;
  if (const auto* d = args.last("local-database")) layout.local_database = *d;
  if (dialect != "clickhouse" && (args.has("cluster") || args.has("local-database")))
    throw usage_error{"--cluster and --local-database are for --dialect clickhouse"};
  if (args.has("local-database") && !args.has("cluster"))
    throw usage_error{"--local-database needs --cluster"};
  if (args.has("cluster") && !is_plain_identifier(layout.cluster))
    throw usage_error{"--cluster must be letters, digits and '_'"};
  if (!is_plain_identifier(layout.local_database))
    throw usage_error{"--local-database must be letters, digits and '_'"};

  std::vector<std::string> paths = args.all("library");
  const bool defaults = paths.empty();
  if (defaults) paths = default_library_paths();
  std::vector<std::unique_ptr<trace_library>> owned;
  std::vector<trace_library*> libraries;
  for (const std::string& path : paths) {
    std::string error;
    auto library = load_library(path, error);
    if (!library) {
      report(error + (defaults ? " (use --library PATH)" : ""));
      return kUsage;
    }
    libraries.push_back(library.get());
    owned.push_back(std::move(library));
  }
  std::string error;
  const std::vector<table_schema> tables = derive_tables(libraries, error);
  if (tables.empty()) {
    report(error);
    return kUsage;
  }
  if (dialect == "sqlite") {
    report("the sqlite dialect comes with the SQLite loader; use --dialect clickhouse");
    return kUsage;
  }
  output out;
  std::string open_error;
  if (!out.open(args.last("output") ? *args.last("output") : "-", open_error)) {
    report(open_error);
    return kUsage;
  }
  for (const std::string& statement : clickhouse_ddl(tables, layout)) out.text() += statement + ";\n";
  if (!out.flush()) {
    report("cannot write the schema");
    return kUsage;
  }
  return kOk;
}

}  // namespace

extern const command_def schema_command{
    "schema", "", "the DDL of the tables that load fills",
    "Prints the CREATE statements of the trace tables: files (one row per loaded trace), events "
    "(one row per event) and one table per event name with the record's fields as typed columns. "
    "The columns are read from the libraries, so the schema follows the catalogue. Every "
    "statement is safe to repeat. For a ClickHouse cluster, apply the output to every server.",
    {groups::output, {"schema", kSchemaOptions}, {"libraries", kLibraryOption}},
    &run};

}  // namespace svt
