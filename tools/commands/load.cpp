// svtrace load: traces into an SQLite database, one typed table per event type.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <set>

#include "tools/commands/cli.hpp"
#include "tools/commands/engine_options.hpp"
#include "tools/sql/clickhouse_load.hpp"
#include "tools/sql/names_table.hpp"
#include "tools/sql/schema.hpp"
#include "tools/sql/sqlite_sink.hpp"
#include "tools/sql/table_load.hpp"
#include "tools/support/json_text.hpp"
#include "tools/walk/walk.hpp"

namespace svt {

namespace {

// A path as messages show it: names come from the command line or the file
// system and may hold bytes that would move a terminal's cursor.
std::string shown(const std::string& path) {
  // append_display_safe turns bytes that a terminal would act on into a form that only shows.
  std::string text;
  append_display_safe(text, path);
  return text;
}

// These options are for the SQLite load; --replace decides between refusing and reloading a trace
// the database already holds.
constexpr option_def kLoadOptions[] = {
    {"output", 'o', "DB", "the database: created when missing, appended to when it exists", false,
     "file"},
    {"replace", 0, nullptr, "load a trace the database holds already again, in place of its rows"},
};
// These options are accepted only together with --clickhouse; the SQLite path in run refuses each
// of them by name.
constexpr option_def kClickhouseOptions[] = {
    {"clickhouse", 0, "URL",
     "load into the ClickHouse server at URL instead (its HTTP interface, http://host:8123/; "
     "?database=DB picks the database; the user as user@host or ?user=U). The password comes "
     "from --clickhouse-password-file, else from the URL (user:password@host or ?password=P, "
     "which svtrace then blanks in its command line), else from $SVTRACE_CLICKHOUSE_PASSWORD; "
     "messages never show it. Nothing is sent anywhere else: no proxy, no redirects"},
    {"clickhouse-password-file", 0, "FILE", "clickhouse: the password is the first line of FILE",
     false, "file"},
    {"jobs", 'j', "N", "clickhouse: load up to N traces at once, each in a worker process "
                       "(default: one per core)"},
    {"no-create", 0, nullptr, "clickhouse: create no table; they must exist (a cluster's "
                              "Distributed tables from svtrace schema --cluster, say)"},
    {"retries", 0, "N", "clickhouse: tries of a request that failed on the way, with growing "
                        "pauses (default 5)"},
    {"request-timeout", 0, "SECONDS", "clickhouse: give up a request whose answer has not "
                                      "ended after SECONDS (default 120); a server that does not "
                                      "answer in time, or sends nothing for 60 s, is not asked "
                                      "again"},
    {"load-timeout", 0, "SECONDS", "clickhouse: give up the whole load after SECONDS (default "
                                   "86400, a day); traces not loaded by then are not listed in "
                                   "files"},
};

// The environment variable is the last place searched, used only when neither the file nor the URL
// gives a password.
constexpr const char* kPasswordVariable = "SVTRACE_CLICKHOUSE_PASSWORD";

// An absent option gives the fallback. A given value must lie between 1 and 30 × 86400 = 2592000
// seconds, so "0" and "3000000" are both usage errors.
uint64_t seconds_value(const parsed_args& args, const char* name, uint64_t fallback) {
  const std::string* text = args.last(name);
  if (text == nullptr) return fallback;
  const std::string option = std::string("--") + name;
  const uint64_t seconds = unsigned_value(*text, option.c_str());
  if (seconds == 0 || seconds > 30 * 86400)
    throw usage_error{option + " must be from 1 to 2592000 seconds (30 days)"};
  return seconds;
}

// The password of --clickhouse-password-file: its first line, without the
// line end. Refused when empty, so that a wrong file is not taken for "none".
std::string read_password_file(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr)
    throw usage_error{"--clickhouse-password-file: cannot open " + path + ": " + std::strerror(errno)};
  // One byte more than the 4096 allowed, so a full read shows that the first line may run past the
  // limit.
  char buffer[4097];
  const std::size_t n = std::fread(buffer, 1, sizeof buffer, file);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) throw usage_error{"--clickhouse-password-file: cannot read " + path};
  // At most 4096 bytes are kept. If the read filled all 4097 bytes and no newline was found among
  // them, the line is too long. For example, a 5000-byte file with no newline is refused.
  std::string password(buffer, std::min(n, sizeof buffer - 1));
  if (n == sizeof buffer && password.find('\n') == std::string::npos)
    throw usage_error{"--clickhouse-password-file: the first line of " + path + " is over 4096 bytes"};
  // The password is cut at the first newline. When there is none, find gives npos, min turns it
  // into size(), and nothing is erased. A trailing '\r' from a CRLF file is then dropped.
  password.erase(std::min(password.find('\n'), password.size()));
  if (!password.empty() && password.back() == '\r') password.pop_back();
  // The stack buffer is overwritten, so the password's bytes stay only in the returned string.
  std::fill(buffer, buffer + sizeof buffer, '\0');
  if (password.empty()) throw usage_error{"--clickhouse-password-file: " + path + " holds no password"};
  return password;
}

// The URL to connect to, with the password from the first place that has
// one: the file, the URL itself, the environment.
std::string clickhouse_url(const parsed_args& args) {
  // Precedence is file, then URL, then environment. A password in both the file and the URL is an
  // error rather than a silent choice.
  const std::string& url = *args.last("clickhouse");
  std::string password;
  if (const std::string* file = args.last("clickhouse-password-file")) {
    if (url_has_password(url))
      throw usage_error{"the password is given twice: in the --clickhouse URL and in "
                        "--clickhouse-password-file"};
    password = read_password_file(*file);
  } else if (!url_has_password(url)) {
    // The environment is read only when the URL carries no password, so a password in the URL is
    // never replaced by the environment.
    if (const char* from_environment = std::getenv(kPasswordVariable)) password = from_environment;
  }
  // No password from any source, or an empty environment variable, leaves the URL as it was given.
  if (password.empty()) return url;
  try {
    // An invalid_argument from the URL rewrite becomes a usage error, prefixed with the option it
    // came from.
    return clickhouse_url_with_password(url, password);
  } catch (const std::invalid_argument& e) {
    throw usage_error{std::string("--clickhouse: ") + e.what()};
  }
}

int run_clickhouse(const parsed_args& args) {
  // SQLite-only options are refused here, because the ClickHouse load never reads them.
  if (args.has("names")) throw usage_error{"--names is for SQLite databases (a value_names table)"};
  if (args.has("output") || args.has("replace"))
    throw usage_error{"--clickhouse loads into a server: -o and --replace are for SQLite"};
  if (args.has("follow")) throw usage_error{"--follow loads into SQLite; ClickHouse takes finished traces"};
  clickhouse_load_options o;
  o.url = clickhouse_url(args);
  o.traces = args.operands();
  std::set<std::string> keys;
  // Duplicates are compared by sqlite_loader::file_key, not by the text as typed. Standard input
  // is refused because every load reads a trace file.
  for (const std::string& trace : o.traces) {
    if (trace == "-") throw usage_error{"load reads trace files; save standard input to a file first"};
    if (!keys.insert(sqlite_loader::file_key(trace)).second)
      throw usage_error{shown(trace) + " is given twice"};
  }
  // The walk options carry an empty trace of their own; the traces to load travel in o.traces.
  o.walk = walk_options_of(args, "");
  // An absent --jobs leaves o.jobs at its default; a given value must be from 1 to 256.
  if (const auto* j = args.last("jobs")) {
    const uint64_t jobs = unsigned_value(*j, "--jobs");
    if (jobs == 0 || jobs > 256) throw usage_error{"--jobs must be from 1 to 256"};
    o.jobs = static_cast<unsigned>(jobs);
  }
  if (const auto* r = args.last("retries")) {
    const uint64_t tries = unsigned_value(*r, "--retries");
    if (tries == 0 || tries > 100) throw usage_error{"--retries must be from 1 to 100"};
    o.retry.attempts = static_cast<int>(tries);
  }
  // The defaults are 120 s per request and 86400 s for the whole load.
  o.retry.request_timeout = std::chrono::seconds(seconds_value(args, "request-timeout", 120));
  o.retry.start_load(std::chrono::seconds(seconds_value(args, "load-timeout", 86400)));
  o.create_tables = !args.has("no-create");
  // The connection is built only to check the URL and is then discarded. A malformed URL thus
  // becomes a usage error before any trace is read.
  try {
    clickhouse_connection check(o.url);
  } catch (const std::invalid_argument& e) {
    throw usage_error{std::string("--clickhouse: ") + e.what()};
  }
  return run_load_clickhouse(o);
}

// Holds the number of the caught signal, 0 when none has arrived. The load polls it through the
// pointer handed to load_trace and to each walk.
volatile std::sig_atomic_t g_interrupted = 0;

// The handler only records the signal; the load loop notices it and ends cleanly.
void on_signal(int signal) { g_interrupted = signal; }

// SIGINT, SIGTERM and SIGHUP end the load cleanly (no half database), then
// the process as the signal would have (the handler main() installed takes
// the re-raised signal). One the process inherited as ignored stays ignored.
class interrupt_guard {
 public:
  // Each signal's previous action is saved into old_ at the same index. on_signal replaces it only
  // when the signal is not inherited as ignored.
  interrupt_guard() {
    struct sigaction action {};
    action.sa_handler = &on_signal;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
      ::sigaction(kSignals[i], nullptr, &old_[i]);
      if (old_[i].sa_handler != SIG_IGN) ::sigaction(kSignals[i], &action, nullptr);
    }
  }
  // The saved actions are put back before the re-raise, so the recorded signal meets the earlier
  // handler and ends the process as it would have.
  ~interrupt_guard() {
    for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &old_[i], nullptr);
    if (g_interrupted != 0) ::raise(g_interrupted);
  }

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
  // One saved action per signal, indexed like kSignals.
  struct sigaction old_[std::size(kSignals)] = {};
};

int run(const parsed_args& args) {
  // Both back ends need at least one trace.
  const auto& traces = args.operands();
  if (traces.empty()) throw usage_error{"missing the trace files"};
  // ClickHouse runs are dispatched before any SQLite-only check, so those checks never refuse a
  // ClickHouse run.
  if (args.has("clickhouse")) return run_clickhouse(args);
  for (const option_def& option : kClickhouseOptions)
    if (args.has(option.name)) throw usage_error{std::string("--") + option.name + " is for --clickhouse"};
  if (!args.last("output")) throw usage_error{"load needs -o DB or --clickhouse URL"};
  const std::string database = *args.last("output");
  if (database == "-") throw usage_error{"load writes a database file, not standard output"};
  const bool replace = args.has("replace");
  const std::optional<value_names> names = names_of(args);  // a bad file is refused before any load

  // The empty trace is a placeholder; each trace is set on a copy of these options in the load
  // loop.
  walk_options base = walk_options_of(args, "");  // -o is the database

  std::set<std::string> keys;
  // Every check here runs before the database is opened, so a duplicate or an unreadable trace
  // stops the load with nothing written. An unreadable trace gives kBadInput rather than kUsage.
  for (const std::string& trace : traces) {
    if (trace == "-")
      throw usage_error{"load reads trace files; save standard input to a file first"};
    if (!keys.insert(sqlite_loader::file_key(trace)).second)
      throw usage_error{shown(trace) + " is given twice"};
    if (::access(trace.c_str(), R_OK) != 0) {  // before anything is written
      report("cannot open " + shown(trace) + ": " + std::strerror(errno));
      return kBadInput;
    }
  }
  // The database is compared through the same file_key as the traces, so loading into one of the
  // inputs is refused.
  if (keys.count(sqlite_loader::file_key(database)) != 0)
    throw usage_error{"the database cannot be one of the traces"};

  std::string error;
  std::vector<event_shape> shapes = library_shapes(base.libraries, error);
  if (!error.empty()) {
    report(error);
    return kUsage;
  }
  // The guard is declared before the loader, so the loader is destroyed first and any re-raised
  // signal comes only after the loader's cleanup.
  interrupt_guard guard;
  sqlite_loader loader(std::move(shapes));
  // The replace setting is given before open, which is where the database is first touched.
  loader.replace_loaded(replace);
  if (!loader.open(database, error)) {
    report(error);
    return kUsage;
  }
  // With an existing database and no --replace, every trace is checked before any is loaded. A
  // true result means the trace is already present; false with error set means the lookup failed.
  if (loader.appending() && !replace) {
    for (const std::string& trace : traces) {
      if (loader.file_id_of(sqlite_loader::file_key(trace), error)) {
        report(shown(database) + " holds " + shown(trace) + " already (use --replace to load it again)");
        return kUsage;
      }
      if (!error.empty()) {
        report(shown(database) + ": " + error);
        return kUsage;
      }
    }
  }
  // The highest exit code that any trace's walk returned; it becomes the command's result when
  // every load succeeds.
  int worst = kOk;
  // After a failure, the message depends on the database: an existing one keeps the traces whose
  // transactions already ended, while a new one is never created.
  const auto failed = [&](const std::string& why) {
    loader.abandon();
    report(why + (loader.appending() ? "; the traces loaded before it are kept"
                                     : "; " + database + " was not created"));
    return kUsage;
  };
  // One line per loaded trace on standard output, as the ClickHouse load
  // prints it: path, file_id, events, complete or fault. A new database
  // exists only once every trace is in, so its lines wait for that; an
  // existing one keeps each trace as soon as its transaction ends.
  std::string loaded_lines;
  // Writes the pending lines and empties the buffer, so a second call prints nothing twice.
  const auto print_loaded = [&] {
    std::fputs(loaded_lines.c_str(), stdout);
    std::fflush(stdout);
    loaded_lines.clear();
  };
  for (const std::string& trace : traces) {
    walk_options options = base;
    options.trace = trace;
    options.interrupted = &g_interrupted;  // a FIFO's wait ends on Ctrl-C too
    walk w(std::move(options));
    // A trace that cannot be opened abandons the whole load and returns the walk's own code.
    if (const int code = w.open(); code != kOk) {
      loader.abandon();
      return code;
    }
    const bool loaded = load_trace(w, loader, &g_interrupted, error);
    // finish runs even when the load failed, so the trace's summary is reported either way. Its
    // code counts toward worst only for a trace that did load.
    const int code = w.finish();  // the trace's fault and decode summary, as dump reports them
    // After a signal the message is just "interrupted"; the guard's destructor then re-raises the
    // signal.
    if (!loaded)
      return failed(g_interrupted ? std::string("interrupted") : database + ": " + error);
    const sqlite_loader::loaded_file& result = loader.last_loaded();
    // Each line is the display-safe path, then file_id, event count and "fault" or "complete",
    // separated by tabs. For example: "a.trace\t3\t1200\tcomplete".
    append_display_safe(loaded_lines, trace);
    loaded_lines += "\t" + std::to_string(result.file_id) + "\t" + std::to_string(result.events) +
                    (result.fault ? "\tfault\n" : "\tcomplete\n");
    // An existing database prints each trace as soon as it is in. A new one keeps its lines until
    // finish has succeeded.
    if (loader.appending()) print_loaded();
    // A trace whose walk ends with a higher code, such as a faulty one, raises the final status
    // without stopping the remaining traces.
    worst = std::max(worst, code);
  }
  // The names table is written after all traces and before finish, so a failure here also abandons
  // a new database.
  if (names && !write_names_table(loader.connection(), *names, error)) return failed(database + ": " + error);
  if (!loader.finish(error)) return failed(error);
  // For an appended database the buffer is already empty here, so this prints only a new
  // database's lines.
  print_loaded();
  return worst;
}

}  // namespace

// The SQLite and ClickHouse options sit in separate groups, matching the split that run makes
// between the two back ends.
extern const command_def load_command{
    "load", "-o DB TRACE... | --clickhouse URL TRACE...",
    "traces into an SQLite database for SQL (see query), or into ClickHouse",
    "Loads the selected events of each TRACE into the SQLite database DB: a files table (path, "
    "size, events, complete, fault_offset, fault_message), an events table (file_id, seq, ts, "
    "name, id, size, error, failure), the spans and counters that export --chrome draws, paired "
    "by the same timeline rules (docs/timeline.md), the frames that stats --by stream follows, and one table per event type whose columns "
    "are the record's fields (svtrace schema prints them); arrays are JSON text. A new database is built aside and appears "
    "only when the load succeeds. An existing one is appended to, one transaction per trace. A "
    "trace the database holds already is refused unless --replace is given. A faulty trace keeps "
    "its events before the fault; its files row says where it was cut short, and the exit status "
    "is 2. With --clickhouse URL the rows go to a ClickHouse server (one server, or a cluster's "
    "Distributed tables) through its HTTP interface in large RowBinary blocks, several traces at "
    "once; a trace's files row is written after all its other rows, so a trace is listed in files "
    "only once it is loaded whole (see docs/scale.md). Prints one line per loaded trace: path, "
    "file_id, events, complete or fault. Exit status 1 when the server cannot be reached or "
    "refuses the schema or a load. With --names FILE the database also gets a value_names table "
    "(event, field, value, name) with the file's words for state values (docs/names.md).",
    {{"database", kLoadOptions}, {"clickhouse", kClickhouseOptions}, groups::filters,
     groups::decoding, groups::follow, groups::libraries, groups::names},
    &run};

}  // namespace svt
