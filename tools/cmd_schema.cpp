// svtrace schema: the SQL tables of the libraries' event types.
#include <cstdio>

#include "tools/cli.hpp"
#include "tools/output.hpp"
#include "tools/schema.hpp"
#include "tools/walk.hpp"

namespace svt {

namespace {

// Prints the SQL statements that create the tables for the event types the libraries decode, in
// the sqlite dialect unless --dialect clickhouse is given. The event shapes come from
// library_shapes, become a table_set, and are rendered by schema_ddl. The text goes through an
// output object to -o or standard output and is committed at the end. Each failure is reported and
// returns kUsage.
constexpr option_def kSchemaOptions[] = {
    {"dialect", 0, "NAME", "sqlite (default) or clickhouse", false, "sqlite|clickhouse"},
};

int run(const parsed_args& args) {
  if (!args.operands().empty()) throw usage_error{"schema takes no operands"};
  const std::string name = args.last("dialect") ? *args.last("dialect") : "sqlite";
  const auto dialect = dialect_named(name);
  if (!dialect) throw usage_error{"--dialect must be sqlite or clickhouse, not '" + name + "'"};
  std::string error;
  const std::vector<event_shape> shapes = library_shapes(args.all("library"), error);
  // An empty list with no error text means the libraries loaded but decode no event type.
  if (shapes.empty()) {
    report(error.empty() ? "the libraries decode no event type" : error);
    return kUsage;
  }
  const table_set tables = tables_of(shapes);
  const auto ddl = schema_ddl(tables.tables(), *dialect);
  // No value comes back for a dialect that is known by name but not built in.
  if (!ddl) {
    report("the " + name + " dialect is not part of this build");
    return kUsage;
  }
  output out;
  // Without -o the text goes to "-", which is standard output.
  if (!out.open(args.last("output") ? *args.last("output") : "-", error)) {
    report(error);
    return kUsage;
  }
  out.text() += *ddl;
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
    "Prints the statements that create the tables of a database: files, events, and one table "
    "per event type with a column per record field, derived from one record of each type the "
    "libraries decode. Table and column names follow one rule: the event name without its "
    "leading '/', other bytes than letters and digits as '_', lower case; a field's path with "
    "'.' as '_'. Arrays are JSON text in SQLite.",
    {groups::output, {"schema", kSchemaOptions}, groups::libraries},
    &run};

}  // namespace svt
