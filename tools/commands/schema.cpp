// svtrace schema: the SQL tables of the libraries' event types.
#include <cstdio>

#include "tools/commands/cli.hpp"
#include "tools/sql/clickhouse.hpp"
#include "tools/sql/schema.hpp"
#include "tools/support/output.hpp"
#include "tools/walk/walk.hpp"

namespace svt {

namespace {

// The options of schema. --cluster and --local-database only make sense with --dialect clickhouse,
// and run checks how they combine.
constexpr option_def kSchemaOptions[] = {
    {"dialect", 0, "NAME", "sqlite (default) or clickhouse", false, "sqlite|clickhouse"},
    {"cluster", 0, "NAME",
     "clickhouse: MergeTree tables in --local-database on every server, and Distributed tables "
     "over cluster NAME, sharded by file_id, in the current database; apply the output to every "
     "server of the cluster"},
    {"local-database", 0, "DB",
     "clickhouse with --cluster: the database of each server's shard (default svtrace_local)"},
};

// Checks the options, collects one shape per event type that the libraries decode, turns the
// shapes into tables, renders them as DDL in the chosen dialect and writes the result to -o, or to
// standard output when -o is absent.
int run(const parsed_args& args) {
  if (!args.operands().empty()) throw usage_error{"schema takes no operands"};
  const std::string name = args.last("dialect") ? *args.last("dialect") : "sqlite";
  const auto dialect = dialect_named(name);
  if (!dialect) throw usage_error{"--dialect must be sqlite or clickhouse, not '" + name + "'"};
  clickhouse_layout layout;
  if (const auto* c = args.last("cluster")) layout.cluster = *c;
  if (const auto* d = args.last("local-database")) layout.local_database = *d;
  // The two layout options are refused for sqlite, where they would have no effect.
  if (*dialect != sql_dialect::clickhouse && (args.has("cluster") || args.has("local-database")))
    throw usage_error{"--cluster and --local-database are for --dialect clickhouse"};
  if (args.has("local-database") && !args.has("cluster"))
    throw usage_error{"--local-database needs --cluster"};
  if (args.has("cluster") && !is_plain_identifier(layout.cluster))
    throw usage_error{"--cluster must be letters, digits and '_', not '" + layout.cluster + "'"};
  // The local database name goes into the SQL text, so it is checked even without --cluster, and
  // that includes its default value.
  if (!is_plain_identifier(layout.local_database))
    throw usage_error{"--local-database must be letters, digits and '_', not '" +
                      layout.local_database + "'"};
  std::string error;
  const std::vector<event_shape> shapes = library_shapes(args.all("library"), error);
  // When there are no shapes, the library error is reported if there is one; otherwise the
  // libraries simply decode no event type.
  if (shapes.empty()) {
    report(error.empty() ? "the libraries decode no event type" : error);
    return kUsage;
  }
  const table_set tables = tables_of(shapes);
  std::optional<std::string> ddl;
  if (*dialect == sql_dialect::clickhouse) {
    // Each ClickHouse statement is ended with ";\n" here and appended to one text.
    ddl.emplace();
    for (const std::string& statement : clickhouse_ddl(tables.tables(), layout)) *ddl += statement + ";\n";
  } else {
    ddl = schema_ddl(tables.tables(), *dialect);
  }
  // An empty result from schema_ddl means this build does not support that dialect.
  if (!ddl) {
    report("the " + name + " dialect is not part of this build");
    return kUsage;
  }
  output out;
  if (!out.open(args.last("output") ? *args.last("output") : "-", error)) {
    report(error);
    return kUsage;
  }
  out.text() += *ddl;
  // Nothing is written to the destination until commit succeeds; if commit fails, its error is
  // reported as a usage error.
  if (!out.commit(error)) {
    report(error);
    return kUsage;
  }
  return kOk;
}

}  // namespace

extern const command_def schema_command{
    "schema",
    "",
    "the SQL tables that load writes, for every event type",
    "Prints the statements that create the tables of a database: files, events, the timeline's "
    "spans, counters and frames (docs/questions.md), and one table per event type with a column per "
    "record field, derived from one record of each type the "
    "libraries decode. Table and column names follow one rule: the event name without its "
    "leading '/', other bytes than letters and digits as '_', lower case; a field's path with "
    "'.' as '_'. Arrays are JSON text in SQLite and Array(T) in ClickHouse, where every table "
    "is a MergeTree ordered by (file_id, ts) (spans, counters and frames by file_id and kind, series or entity); "
    "with --cluster, each also gets a Distributed table "
    "sharded by file_id, so that all rows of a trace live on one shard. Every ClickHouse "
    "statement is safe to repeat (IF NOT EXISTS).",
    {groups::output, {"schema", kSchemaOptions}, groups::libraries},
    &run};

}  // namespace svt
