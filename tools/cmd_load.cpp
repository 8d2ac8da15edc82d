// svtrace load: traces into a database.
#include <thread>

#include "tools/clickhouse_load.hpp"
#include "tools/cli.hpp"
#include "tools/walk.hpp"

namespace svt {

namespace {

// Turns the load command line into clickhouse_load_options and hands them to run_load_clickhouse,
// whose result is the exit code. Each operand is a trace file path, and standard input is refused.
// --jobs and --retries are range-checked here; any option not given keeps the default set by
// clickhouse_load_options. kLibraryOption appears in help as its own group, apart from the load
// options.
constexpr option_def kLoadOptions[] = {
    {"clickhouse", 0, "URL",
     "load into the ClickHouse server at URL (its HTTP interface: http://host:8123/, "
     "?database=DB to choose the database; credentials as user:password@ or ?user=&password=)"},
    {"jobs", 'j', "N", "load up to N traces at once, each in its own process (default: one per core)"},
    {"no-create", 0, nullptr, "do not create missing tables; the tables must exist (a cluster's "
                              "Distributed tables, say)"},
    {"retries", 0, "N", "tries of one request that failed on the way, with growing pauses (default 5)"},
};
constexpr option_def kLibraryOption[] = {
    {"library", 0, "PATH", "use this trace library instead of the default pair (repeatable)", false,
     "file"},
};

int run(const parsed_args& args) {
  // Both the trace operands and --clickhouse are required before any option value is checked.
  if (args.operands().empty()) throw usage_error{"missing the trace files"};
  if (!args.has("clickhouse")) throw usage_error{"load needs --clickhouse URL"};
  clickhouse_load_options o;
  o.url = *args.last("clickhouse");
  o.traces = args.operands();
  for (const std::string& t : o.traces)
    if (t == "-") throw usage_error{"load reads trace files, not standard input"};
  // Every --library is kept, in order; the list is empty when none is given.
  o.libraries = args.all("library");
  if (const auto* j = args.last("jobs")) {
    const uint64_t jobs = unsigned_value(*j, "--jobs");
    // Example: -j 0 and -j 2000 are usage errors, while -j 8 stores 8.
    if (jobs == 0 || jobs > 1024) throw usage_error{"--jobs must be between 1 and 1024"};
    o.jobs = static_cast<unsigned>(jobs);
  }
  if (const auto* r = args.last("retries")) {
    const uint64_t tries = unsigned_value(*r, "--retries");
    if (tries == 0 || tries > 100) throw usage_error{"--retries must be between 1 and 100"};
    // The count is the total number of attempts, 1 to 100, so 1 means a single try.
    o.retry.attempts = static_cast<int>(tries);
  }
  // Tables are created unless --no-create is given.
  o.create_tables = !args.has("no-create");
  return run_load_clickhouse(o);
}

}  // namespace

extern const command_def load_command{
    "load", "TRACE...", "traces into a database",
    "Loads traces into tables (see svtrace schema): one row per trace in files, one per event in "
    "events, and the decoded fields in one table per event name. With --clickhouse, rows go to "
    "the server's HTTP interface in large RowBinary blocks; several traces load in parallel; a "
    "trace's row in files is written after all its other rows, so a trace is listed there only "
    "when it is loaded whole. A trace with a fault loads the events before it and records the "
    "fault in files. Prints one line per loaded trace: path, file_id, events, ok or fault. Exit "
    "status 1 when the server cannot be reached or refuses the schema or a load.",
    {{"load", kLoadOptions}, {"libraries", kLibraryOption}},
    &run};

}  // namespace svt
