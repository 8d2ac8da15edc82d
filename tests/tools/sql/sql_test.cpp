// SQL: `svtrace load` and `svtrace query` against what dump and stats say of
// the same traces; databases that must never be left half made; the naming
// rule of the schema; --where through the commands that walk.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/svtrace_run.hpp"
#include "tools/input/generate.hpp"
#include "tools/input/trace_file.hpp"
#include "tools/sql/schema.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using svt::testing::quote;
using svt::testing::result;
using svt::testing::slurp;

void spit(const std::string& path, const std::vector<uint8_t>& bytes) {
  svt::testing::spit(path, std::string(bytes.begin(), bytes.end()));
}

// The JSON Lines of a run, parsed.
std::vector<json> rows(const result& r) {
  std::vector<json> v;
  for (const std::string& line : r.lines()) v.push_back(json::parse(line));
  return v;
}

class Sql : public svt::testing::svtrace_test {
 protected:
  std::vector<json> query(const std::string& input, const std::string& sql) const {
    const result r = run({"query", "--format", "jsonl", input, sql});
    EXPECT_EQ(r.code, 0) << sql << "\n" << r.err;
    return rows(r);
  }
  std::vector<json> dump(const std::string& trace) const { return rows(run({"dump", trace})); }

  // The generator's trace, with events that do not decode mixed in.
  std::string trace(const std::string& name, uint64_t events, uint64_t seed) const {
    svt::trace_writer w;
    svt::generate_trace(w, events, seed);
    w.event(900, 5, std::vector<uint8_t>{1, 2, 3});  // an id never assigned
    w.assign(901, "/custom/thing");
    w.event(901, 6, std::vector<uint8_t>{4});   // no descriptor
    w.event(1, 7, std::vector<uint8_t>{1, 2});  // too short for its record
    spit(path(name), w.bytes());
    return path(name);
  }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// Leaves of a dumped record as column -> values, the way the naming rule
// flattens them: keys joined by '_', array elements gathered in order.
void columns_of(const json& v, const std::string& column,
                std::map<std::string, std::vector<json>>& out) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it)
      columns_of(*it, column.empty() ? it.key() : column + "_" + it.key(), out);
  } else if (v.is_array()) {
    for (const json& e : v) columns_of(e, column, out);
    out[column + "[]"];  // marks the column as an array
  } else {
    out[column].push_back(v);
  }
}

bool same_value(const json& db, const json& dumped) {
  if (dumped.is_null()) return db.is_null();               // a real that is not finite
  if (dumped.is_number_float() || db.is_number_float()) {  // dump writes six significant digits
    const double a = db.get<double>(), b = dumped.get<double>();
    return std::abs(a - b) <= 1e-5 * std::max(1.0, std::abs(b));
  }
  return db == dumped;
}

TEST_F(Sql, CountsAndSumsPerEventNameAgreeWithStats) {
  const std::string t = trace("t.svt", 6000, 4);
  ASSERT_EQ(run({"load", "-o", path("t.db"), t}).code, 0);
  const result stats = run({"stats", "--json", t});
  ASSERT_EQ(stats.code, 0) << stats.err;
  const json expected = json::parse(stats.out);
  const std::string sql =
      "SELECT name, count(*) AS count, sum(size) AS payload_bytes, count(error) AS undecoded,"
      " min(ts) AS first_ts, max(ts) AS last_ts FROM events GROUP BY name ORDER BY name";
  for (const std::string& input : {path("t.db"), t}) {  // a database, and a trace loaded on the fly
    const auto rows = query(input, sql);
    ASSERT_EQ(rows.size(), expected["events"].size()) << input;
    std::map<json, json> by_name;
    for (const json& e : expected["events"]) by_name[e["name"]] = e;
    for (const json& row : rows) {
      ASSERT_TRUE(by_name.count(row["name"])) << row;
      const json& e = by_name[row["name"]];
      for (const char* key : {"count", "payload_bytes", "undecoded", "first_ts", "last_ts"})
        EXPECT_EQ(row[key], e[key]) << row["name"] << " " << key;
    }
  }
  // Every decoded event has exactly one row in its type's table.
  const auto decoded = query(path("t.db"), "SELECT count(*) AS n FROM events WHERE error IS NULL");
  int64_t in_tables = 0;
  for (std::size_t i = 0; i < svt::kGeneratedEventTypes; ++i) {
    const std::string table = svt::sql_identifier(svt::generated_event_name(i));
    in_tables += query(path("t.db"), "SELECT count(*) AS n FROM " + table)[0]["n"].get<int64_t>();
  }
  EXPECT_EQ(in_tables, decoded[0]["n"].get<int64_t>());
}

TEST_F(Sql, EveryRowEqualsTheDumpedRecordAndArraysRoundTrip) {
  const std::string t = trace("t.svt", 4000, 9);
  ASSERT_EQ(run({"load", "-o", path("t.db"), t}).code, 0);
  const std::vector<json> lines = dump(t);
  std::size_t rows_seen = 0;
  for (std::size_t i = 0; i < svt::kGeneratedEventTypes; ++i) {
    const std::string name(svt::generated_event_name(i));
    const auto rows =
        query(path("t.db"), "SELECT * FROM " + svt::sql_identifier(name) + " ORDER BY seq");
    std::size_t expected_rows = 0;
    for (const json& l : lines) expected_rows += l["name"] == name && l.contains("data");
    ASSERT_EQ(rows.size(), expected_rows) << name;
    for (const json& row : rows) {
      const json& line =
          lines.at(row["seq"].get<std::size_t>());  // seq is the event's place in the file
      ASSERT_EQ(line["name"], name);
      EXPECT_EQ(row["ts"], line["ts"]);
      EXPECT_EQ(row["file_id"], 1);
      std::map<std::string, std::vector<json>> want;
      columns_of(line["data"], "", want);
      std::size_t compared = 0;
      for (const auto& [column, values] : want) {
        if (column.size() > 2 && column.substr(column.size() - 2) == "[]") continue;
        if (want.count(column + "[]")) {  // an array: JSON text in the database
          const json array = json::parse(row.at(column).get<std::string>());
          ASSERT_EQ(array.size(), values.size()) << name << " " << column;
          for (std::size_t k = 0; k < values.size(); ++k)
            EXPECT_TRUE(same_value(array[k], values[k]))
                << name << " " << column << "[" << k << "]";
        } else {
          EXPECT_TRUE(same_value(row.at(column), values.at(0)))
              << name << " " << column << ": " << row.at(column) << " vs " << values.at(0);
        }
        ++compared;
      }
      EXPECT_EQ(compared + 3, row.size()) << name;  // and nothing else but the keys
      ++rows_seen;
    }
  }
  EXPECT_GT(rows_seen, 3900u);
  // The writer runs a batch's INSERTs table by table; a table with rowids
  // must still take its rows in the order of the trace.
  const json counters = query(path("t.db"), "SELECT count(*) AS n, total(back) AS back FROM"
                                           " (SELECT seq < lag(seq) OVER (ORDER BY rowid) AS back FROM counters)")[0];
  EXPECT_GT(counters["n"].get<int>(), 1000) << counters;
  EXPECT_EQ(counters["back"].get<double>(), 0) << counters;
  // Arrays unnest with SQLite's JSON functions, element for element.
  uint64_t dumped_sum = 0, dumped_elements = 0;
  for (const json& l : lines) {
    if (l["name"] != "/stream_sockets/send_gather" || !l.contains("data")) continue;
    for (const json& v : l["data"]["buffers"]["sizes"])
      dumped_sum += v.get<uint64_t>(), ++dumped_elements;
  }
  const auto sums = query(
      path("t.db"),
      "SELECT sum(j.value) AS total, count(*) AS elements FROM stream_sockets_send_gather AS s,"
      " json_each(s.buffers_sizes) AS j");
  EXPECT_EQ(sums[0]["total"].get<uint64_t>(), dumped_sum);
  EXPECT_EQ(sums[0]["elements"].get<uint64_t>(), dumped_elements);
}

TEST_F(Sql, ACutTraceKeepsTheEventsBeforeTheFaultAndSaysWhereInFiles) {
  svt::trace_writer w;
  svt::generate_trace(w, 500, 2);
  std::vector<uint8_t> bytes = w.bytes();
  bytes.resize(bytes.size() * 2 / 3);  // somewhere inside an entry
  spit(path("cut.svt"), bytes);
  const result dumped = run({"dump", path("cut.svt")});
  ASSERT_EQ(dumped.code, 2);
  const result loaded = run({"load", "-o", path("cut.db"), path("cut.svt")});
  EXPECT_EQ(loaded.code, 2);
  EXPECT_EQ(loaded.err, dumped.err);  // the same message, from the same walk
  ASSERT_TRUE(fs::exists(path("cut.db")));
  const auto file = query(path("cut.db"), "SELECT * FROM files");
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0]["complete"], 0);
  EXPECT_EQ(file[0]["events"].get<std::size_t>(), rows(dumped).size());
  EXPECT_EQ(file[0]["size"].get<std::size_t>(), bytes.size());
  const std::string at = "byte " + std::to_string(file[0]["fault_offset"].get<uint64_t>()) + ": " +
                         file[0]["fault_message"].get<std::string>();
  EXPECT_NE(dumped.err.find(at), std::string::npos) << at << "\n" << dumped.err;
  const auto last = query(path("cut.db"), "SELECT max(seq) AS seq, count(*) AS n FROM events");
  EXPECT_EQ(last[0]["n"].get<std::size_t>(), rows(dumped).size());
  EXPECT_EQ(last[0]["seq"].get<std::size_t>() + 1, rows(dumped).size());
  // A whole trace says complete, with no fault.
  ASSERT_EQ(run({"load", "-o", path("cut.db"), trace("whole.svt", 50, 1)}).code, 0);
  const auto both = query(
      path("cut.db"), "SELECT complete, fault_offset, fault_message FROM files ORDER BY file_id");
  EXPECT_EQ(both[1],
            json::parse(R"({"complete": 1, "fault_offset": null, "fault_message": null})"));
}

TEST_F(Sql, AFailedLoadLeavesNoDatabaseAndAnAppendKeepsWhatWasLoadedBefore) {
  const std::string a = trace("a.svt", 300, 1), b = trace("b.svt", 300, 2);
  spit(path("bad.svt"),
       {'n', 'o', 't', ' ', 'a', ' ', 't', 'r', 'a', 'c', 'e', '!', '!', '!', '!', '!', '!'});
  // The second trace cannot be read: the first, already in the database being
  // built, goes with it.
  result r = run({"load", "-o", path("new.db"), a, path("bad.svt")});
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_EQ(files(), (std::vector<std::string>{"a.svt", "b.svt", "bad.svt", "stderr", "stdout"}));
  // Refused before anything is written: a missing trace, a bad expression, a
  // file in the way that is not a database.
  EXPECT_EQ(run({"load", "-o", path("new.db"), a, path("missing.svt")}).code, 2);
  EXPECT_EQ(run({"load", "-o", path("new.db"), "--where", "nosuch > 1", a}).code, 1);
  EXPECT_EQ(run({"load", "-o", path("new.db"), a, a}).code, 1);
  EXPECT_FALSE(fs::exists(path("new.db")));
  spit(path("notes.txt"), {'h', 'i'});
  EXPECT_EQ(run({"load", "-o", path("notes.txt"), a}).code, 1);
  EXPECT_EQ(slurp(path("notes.txt")), "hi");
  fs::create_symlink(path("nowhere/x.db"), path("link.db"));
  EXPECT_EQ(run({"load", "-o", path("link.db"), a}).code, 1);
  fs::remove(path("link.db"));
  fs::remove(path("notes.txt"));

  // Appending: one transaction per trace, so a failure keeps the traces before it.
  ASSERT_EQ(run({"load", "-o", path("db"), a}).code, 0);
  r = run({"load", "-o", path("db"), b, path("bad.svt")});
  EXPECT_EQ(r.code, 2) << r.err;
  auto loaded = query(path("db"), "SELECT count(*) AS files, sum(events) AS events FROM files");
  EXPECT_EQ(loaded[0]["files"], 2);
  EXPECT_EQ(loaded[0]["events"], 606);
  // The same trace again is refused, or replaces its rows with --replace.
  r = run({"load", "-o", path("db"), a});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("--replace"), std::string::npos) << r.err;
  EXPECT_EQ(run({"load", "--replace", "-o", path("db"), a}).code, 0);
  loaded =
      query(path("db"),
            "SELECT count(*) AS files, sum(events) AS events, (SELECT count(*) FROM events) AS rows"
            " FROM files");
  EXPECT_EQ(loaded[0], json::parse(R"({"files": 2, "events": 606, "rows": 606})"));
  for (const auto& f : files()) EXPECT_EQ(f.find(".partial-"), std::string::npos) << f;
}

TEST_F(Sql, AnAppendThatRunsOutOfRoomLeavesTheDatabaseAsItWasAndReadable) {
  // The file size limit stands in for a full disk: writes past it fail
  // (SIGXFSZ ignored), and SQLite gives up on the transaction by itself. The
  // trace is large enough that SQLite must write pages out before the
  // commit (the loader's page cache is 64 MB): a failure there left the
  // journal hot, which kept `query`, opening the database read only, from
  // reading it at all.
  const std::string db = path("kept.db");
  ASSERT_EQ(run({"load", "-o", db, trace("first.svt", 300, 1)}).code, 0);
  const std::string big = trace("big.svt", 500000, 2);
  const auto blocks = fs::file_size(db) / 512 + 1000;  // sh counts 512-byte blocks
  const std::string command = "trap '' XFSZ; ulimit -f " + std::to_string(blocks) + " && exec " +
                              quote(SVTRACE_EXE) + " load --no-progress -o " + quote(db) + " " + quote(big) +
                              " >/dev/null 2>" + quote(path("stderr"));
  EXPECT_EQ(svt::testing::exit_status(std::system(command.c_str())), 1);
  EXPECT_NE(slurp(path("stderr")).find("the traces loaded before it are kept"), std::string::npos)
      << slurp(path("stderr"));
  EXPECT_FALSE(fs::exists(db + "-journal"));
  EXPECT_EQ(query(db, "SELECT (SELECT count(*) FROM files) AS files, (SELECT count(*) FROM events) AS rows")[0],
            json::parse(R"({"files": 1, "rows": 303})"));
}

// Inserts run on a thread of the loader's while the walk goes on: one that
// fails is still the load's failure, with SQLite's words, whether it is met
// while the walk is running (a long trace) or only at the trace's end (a
// short one); the trace is taken back and the traces loaded before it stay.
TEST_F(Sql, AnInsertThatFailsPartWayFailsTheLoadAndTakesTheTraceBack) {
  const std::string first = trace("first.svt", 300, 1);
  const struct {
    const char* name;
    uint64_t events;
    uint64_t refused_seq;
  } cases[] = {{"long.svt", 60000, 100}, {"short.svt", 300, 299}};
  for (const auto& c : cases) {
    const std::string db = path(std::string(c.name) + ".db");
    ASSERT_EQ(run({"load", "-o", db, first}).code, 0);
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
    const std::string trigger = "CREATE TRIGGER refuse BEFORE INSERT ON events WHEN NEW.file_id = 2 AND NEW.seq = " +
                                std::to_string(c.refused_seq) + " BEGIN SELECT RAISE(ABORT, 'no room for it'); END";
    ASSERT_EQ(sqlite3_exec(handle, trigger.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(handle);

    const result r = run({"load", "-o", db, trace(c.name, c.events, 2)});
    EXPECT_EQ(r.code, 1) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find("no room for it"), std::string::npos) << c.name << "\n" << r.err;
    const auto kept = query(db, "SELECT (SELECT count(*) FROM files) AS files, (SELECT count(*) FROM events) AS rows,"
                                " (SELECT count(*) FROM events WHERE file_id = 2) AS taken_back");
    EXPECT_EQ(kept[0], json::parse(R"({"files": 1, "rows": 303, "taken_back": 0})")) << c.name;
  }
}

TEST_F(Sql, AnInterruptedLoadLeavesNoDatabase) {
  svt::trace_writer w;
  svt::generate_trace(w, 400000, 3);
  spit(path("big.svt"), w.bytes());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::freopen("/dev/null", "w", stderr);
    ::execl(SVTRACE_EXE, SVTRACE_EXE, "load", "-o", path("big.db").c_str(), path("big.svt").c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Wait for the database being built aside, then interrupt.
  bool building = false;
  for (int i = 0; i < 2000 && !building; ++i) {
    for (const auto& f : files()) building = building || f.find("big.db.partial-") == 0;
    if (!building) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(building);
  ::kill(child, SIGINT);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
    GTEST_SKIP() << "the load finished before the interrupt";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  EXPECT_EQ(files(), std::vector<std::string>{"big.svt"});
}

TEST_F(Sql, AKilledLoadsPartialIsRemovedAndAHeldDatabaseIsNamedAsSuch) {
  const std::string t = trace("t.svt", 300, 5);
  // What a killed load leaves: a partial database that no load holds.
  svt::testing::spit(path("d.db.partial-Xy12Zq"), "half a database");
  const result first = run({"load", "-o", path("d.db"), t});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_NE(first.err.find("removed " + path("d.db.partial-Xy12Zq")), std::string::npos) << first.err;
  EXPECT_FALSE(std::filesystem::exists(path("d.db.partial-Xy12Zq")));
  // Another writer holds the database: the load says so, not "database is locked".
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path("d.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const result held = run({"load", "-o", path("d.db"), trace("u.svt", 100, 6)});
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(held.code, 1);
  EXPECT_NE(held.err.find("another process (another load?) is writing it"), std::string::npos) << held.err;
}

TEST_F(Sql, PercentileAndMedianInterpolateBetweenTheNearestRanks) {
  const std::string t = trace("t.svt", 2000, 7);
  const auto one = [&](const std::string& sql) {
    const auto rows = query(t, sql);
    return rows.size() == 1 ? rows[0] : json();
  };
  const json r = one(
      "SELECT percentile(column1, 25) AS p25, median(column1) AS p50, percentile(column1, 0) AS p0, "
      "percentile(column1, 100) AS p100 FROM (VALUES (4), (NULL), (1), ('text'), (3), (2))");
  EXPECT_EQ(r["p25"], 1.75);  // rank 0.75 of 1 2 3 4
  EXPECT_EQ(r["p50"], 2.5);
  EXPECT_EQ(r["p0"], 1.0);
  EXPECT_EQ(r["p100"], 4.0);
  EXPECT_TRUE(one("SELECT median(column1) AS m FROM (VALUES (1)) WHERE 0")["m"].is_null());
  // Against the exact value over real rows, per name.
  std::map<std::string, std::vector<double>> sizes;
  for (const json& e : query(t, "SELECT name, size FROM events WHERE name IS NOT NULL"))
    sizes[e["name"].get<std::string>()].push_back(e["size"].get<double>());
  const auto rows = query(t, "SELECT name, percentile(size, 99) AS p99 FROM events WHERE name IS NOT NULL GROUP BY name");
  ASSERT_EQ(rows.size(), sizes.size());
  for (const json& row : rows) {
    std::vector<double> v = sizes[row["name"].get<std::string>()];
    std::sort(v.begin(), v.end());
    const double rank = 0.99 * static_cast<double>(v.size() - 1);
    const auto below = static_cast<std::size_t>(rank);
    const double expected =
        below + 1 < v.size() ? v[below] + (v[below + 1] - v[below]) * (rank - static_cast<double>(below)) : v[below];
    EXPECT_DOUBLE_EQ(row["p99"].get<double>(), expected) << row["name"];
  }
  for (const char* bad : {"SELECT percentile(size, 101) FROM events", "SELECT percentile(size, 'x') FROM events",
                          "SELECT percentile(size, size) FROM events"}) {
    const result r = run({"query", t, bad});
    EXPECT_EQ(r.code, 1) << bad;
    EXPECT_NE(r.err.find("percentile: p must"), std::string::npos) << r.err;
  }
}

TEST_F(Sql, AQueryOfADatabaseWithAnUnfinishedWriteSaysHowToGetItBack) {
  const std::string db = path("t.db");
  ASSERT_EQ(run({"load", "-o", db, trace("t.svt", 2000, 1)}).code, 0);
  // A write caught part way, its pages already in the file (a cache of one
  // page) and the old ones in its journal: copied as they stand, the two
  // files are what a load killed at that moment leaves.
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(handle, "PRAGMA cache_size=1; BEGIN; DELETE FROM events;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  fs::copy_file(db, path("cut.db"));
  fs::copy_file(db + "-journal", path("cut.db-journal"));
  sqlite3_exec(handle, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(handle);

  const result r = run({"query", path("cut.db"), "SELECT count(*) FROM events"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("did not finish"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("cut.db-journal"), std::string::npos) << r.err;
  // As it says: opened for writing once, the database is as before the write.
  ASSERT_EQ(sqlite3_open(path("cut.db").c_str(), &handle), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(handle, "PRAGMA quick_check", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(handle);
  EXPECT_FALSE(fs::exists(path("cut.db-journal")));
  EXPECT_EQ(query(path("cut.db"), "SELECT count(*) AS n FROM events")[0]["n"], 2003);
}

TEST_F(Sql, QueryPrintsTablesJsonLinesAndCsvAndPointsAtSqlErrors) {
  const std::string t = trace("t.svt", 200, 6);
  ASSERT_EQ(run({"load", "-o", path("t.db"), t}).code, 0);
  const std::string sql =
      "SELECT 'a,b' AS text, 2.5 AS real, NULL AS missing, 7 AS n, 'say \"hi\"' AS q, 3.0 AS whole";
  result r = run({"query", path("t.db"), sql});
  EXPECT_EQ(r.out,
            "text  real  missing  n  q         whole\n"
            "----  ----  -------  -  --------  -----\n"
            "a,b    2.5  NULL     7  say \"hi\"    3.0\n");
  r = run({"query", "--format", "csv", path("t.db"), sql});
  EXPECT_EQ(r.out, "text,real,missing,n,q,whole\r\n\"a,b\",2.5,,7,\"say \"\"hi\"\"\",3.0\r\n");
  r = run({"query", "--format", "jsonl", path("t.db"), sql});
  EXPECT_EQ(r.out,
            "{\"text\": \"a,b\", \"real\": 2.5, \"missing\": null, \"n\": 7, \"q\": \"say "
            "\\\"hi\\\"\", \"whole\": 3}\n");

  // Text from a file never reaches a terminal as control bytes.
  r = run({"query", path("t.db"), "SELECT char(27) || '[31mred' || char(10) || 'x' AS t"});
  EXPECT_EQ(r.out, "t\n----------------\n\\x1b[31mred\\x0ax\n");
  r = run({"query", path("t.db"), "SELECT nosuch FROM events"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(
      r.err,
      "svtrace: SQL: no such column: nosuch (column 8)\n  SELECT nosuch FROM events\n         ^\n");
  // A loaded database is only read.
  r = run({"query", path("t.db"), "DELETE FROM events"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("readonly"), std::string::npos) << r.err;
  EXPECT_EQ(run({"query", path("t.db"), "SELECT 1; SELECT 2"}).code, 1);
  EXPECT_EQ(run({"query", path("t.db"), "SELECT 1; -- fine\n"}).code, 0);
  EXPECT_EQ(run({"query", "--name", "/pipeline/*", path("t.db"), "SELECT 1"}).code, 1);
  // A trace on standard input is loaded as it streams in.
  const std::string piped_in = quote(SVTRACE_EXE) +
                               " query --format jsonl - 'SELECT count(*) AS n FROM events' <" +
                               quote(t) + " >" + quote(path("piped"));
  ASSERT_EQ(std::system(piped_in.c_str()), 0);
  EXPECT_EQ(slurp(path("piped")), "{\"n\": 203}\n");
  // Selection options shape what a trace loads for the query.
  const auto names = query(t, "SELECT DISTINCT name FROM events ORDER BY name");
  EXPECT_GT(names.size(), 30u);
  const auto piped =
      run({"query", "--format", "jsonl", "--name", "/pipeline/*", "--where", "module_index == 2", t,
           "SELECT count(*) AS n, sum(name NOT LIKE '/pipeline/%') AS others FROM events"});
  ASSERT_EQ(piped.code, 0) << piped.err;
  const auto direct =
      query(path("t.db"),
            "SELECT count(*) AS n, 0 AS others FROM events e WHERE name LIKE '/pipeline/%' AND"
            " coalesce((SELECT module_index FROM pipeline_acquired_output p WHERE p.seq = e.seq),"
            " (SELECT module_module_index FROM pipeline_released_output p WHERE p.seq = e.seq),"
            " (SELECT module_module_index FROM pipeline_acquired_input p WHERE p.seq = e.seq),"
            " (SELECT module_module_index FROM pipeline_released_input p WHERE p.seq = e.seq),"
            " (SELECT module_index FROM pipeline_acquire_output_failed p WHERE p.seq = e.seq),"
            " (SELECT module_index FROM pipeline_acquire_input_failed p WHERE p.seq = e.seq),"
            " (SELECT module_index FROM pipeline_undid_acquire_output p WHERE p.seq = e.seq)) = 2");
  EXPECT_EQ(rows(piped)[0], direct[0]);
}

TEST_F(Sql, TheSchemaCommandPrintsWhatLoadCreates) {
  const result r = run({"schema"});
  ASSERT_EQ(r.code, 0) << r.err;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  char* message = nullptr;
  EXPECT_EQ(sqlite3_exec(db, r.out.c_str(), nullptr, nullptr, &message), SQLITE_OK)
      << (message ? message : "");
  sqlite3_free(message);
  // The same tables and columns as a database that load made.
  ASSERT_EQ(run({"load", "-o", path("t.db"), trace("t.svt", 100, 1)}).code, 0);
  const std::string columns =
      "SELECT m.name AS t, p.name AS c, p.type AS type FROM sqlite_master m, "
      "pragma_table_info(m.name) p"
      " WHERE m.type = 'table' ORDER BY m.name, p.cid";
  std::string from_schema;
  sqlite3_exec(
      db, columns.c_str(),
      [](void* out, int n, char** values, char**) {
        for (int i = 0; i < n; ++i)
          *static_cast<std::string*>(out) += std::string(values[i]) + (i + 1 < n ? " " : "\n");
        return 0;
      },
      &from_schema, nullptr);
  sqlite3_close(db);
  std::string from_load;
  for (const json& row : query(path("t.db"), columns))
    from_load += row["t"].get<std::string>() + " " + row["c"].get<std::string>() + " " +
                 row["type"].get<std::string>() + "\n";
  EXPECT_EQ(from_schema, from_load);
  EXPECT_NE(from_load.find("pipeline_acquired_input module_module_index INTEGER\n"),
            std::string::npos);
  EXPECT_NE(from_load.find("stream_sockets_send_gather buffers_sizes TEXT\n"), std::string::npos);
  EXPECT_EQ(run({"schema", "--dialect", "oracle"}).code, 1);
}

TEST(Schema, NamesFollowTheRuleThroughCollisions) {
  svt::table_set set;
  set.reserve("Mine");  // a table found in a database, not ours
  const struct {
    const char* event;
    const char* table;
  } cases[] = {
      {"/pipeline/acquired_output", "pipeline_acquired_output"},
      {"/Pipeline/Acquired-Output",
       "pipeline_acquired_output_2"},  // same name but for case and punctuation
      {"/pipeline.acquired.output", "pipeline_acquired_output_3"},
      {"/events", "events_2"},  // the fixed tables
      {"/FILES", "files_2"},
      {"/mine", "mine_2"},
      {"/3d/frames", "3d_frames_2"},  // would start with a digit
      {"/", "_2"},
      {"/pipeline/acquired_output_2", "pipeline_acquired_output_2_2"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(set.add(c.event, {}).table, c.table) << c.event;
  EXPECT_EQ(set.find("/events")->table, "events_2");

  // Columns: '.' becomes '_'; the key columns and earlier columns push a name to '_' suffixes.
  svt::field_capture capture;
  const sv_event_printer& p = capture.printer();
  p.write(
      p.user_data,
      "{\"ts\": %u, \"a\": {\"b\": %u}, \"a_b\": %lli, \"SEQ\": %hhu, \"v\": [%g, %g], \"\": %u}",
      1u, 2u, 3ll, 4, 1.5, 2.5, 5u);
  ASSERT_TRUE(capture.ok());
  const auto columns = svt::columns_of(capture.fields());
  std::vector<std::string> names, types;
  for (const auto& c : columns) {
    names.push_back(c.name);
    types.push_back(std::string(c.array ? "array of " : "") +
                    std::string(svt::type_name(c.type, c.bits)));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"ts_", "a_b", "a_b_", "SEQ_", "v", "_"}));
  EXPECT_EQ(types, (std::vector<std::string>{"u32", "u32", "i64", "u8", "array of f64", "u32"}));
}

TEST_F(Sql, WhereFiltersEveryCommandThatWalks) {
  const std::string t = trace("t.svt", 3000, 12);
  const std::string expression = "stream_index == 1 && (result < 0 || payload_size > 1000)";
  const result all = run({"dump", t});
  const result some = run({"dump", "--where", expression, t});
  ASSERT_EQ(some.code, 0) << some.err;
  std::vector<json> want;
  for (const json& e : rows(all)) {
    if (!e.contains("data")) continue;
    const json& d = e["data"];
    if (d.contains("stream_index") && d["stream_index"] == 1 &&
        ((d.contains("result") && d["result"].get<int64_t>() < 0) ||
         (d.contains("payload_size") && d["payload_size"].get<int64_t>() > 1000)))
      want.push_back(e);
  }
  ASSERT_GT(want.size(), 10u);
  EXPECT_EQ(rows(some), want);
  const result stats = run({"stats", "--json", "--where", expression, t});
  EXPECT_EQ(json::parse(stats.out)["total"]["count"].get<std::size_t>(), want.size());
  const result chrome = run({"export", "--chrome", "--where", expression, t});
  std::size_t instants = 0;
  const json timeline = json::parse(chrome.out);
  for (const json& e : timeline["traceEvents"]) instants += e["ph"] == "i";
  EXPECT_EQ(instants, want.size());
  const auto loaded = run({"load", "-o", path("w.db"), "--where", expression, t});
  EXPECT_EQ(loaded.code, 0) << loaded.err;
  EXPECT_EQ(query(path("w.db"), "SELECT count(*) AS n FROM events")[0]["n"].get<std::size_t>(),
            want.size());
  // Refused before the walk, with the column.
  const result bad = run({"dump", "--name", "/pipeline/*", "--where", "payload_size > 1", t});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(
      bad.err.find(
          "no selected event type has a field 'payload_size' (column 1)\n  payload_size > 1\n  ^"),
      std::string::npos)
      << bad.err;
}

}  // namespace
