// What users of Unix tools expect of the command line: suggestions for slips,
// a word when a selection cannot match, SQL from anywhere, sorted statistics,
// outputs refused before any waiting, one line per loaded trace.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/svtrace_run.hpp"

namespace {

using nlohmann::json;
using svt::testing::result;
using svt::testing::slurp;
using svt::testing::spit;

class Conventions : public svt::testing::svtrace_test {
 protected:
  // Generates the 1000-event, seed 5 trace on the first call in a test and reuses the file on
  // later calls; a missing file reads as empty, so it is generated then.
  std::string trace() const {
    const std::string file = path("t.svt");
    if (!slurp(file).empty()) return file;
    const result r = run({"generate", "-n", "1000", "--seed", "5", "-o", file});
    EXPECT_EQ(r.code, 0) << r.err;
    return file;
  }
};

TEST_F(Conventions, SlipsGetTheNearestRealWord) {
  const std::string t = trace();
  // in_err must occur in stderr when not empty; with none set, stderr must also lack "did you
  // mean" anywhere.
  struct slip {
    std::vector<std::string> args;
    int code;
    std::string in_err;  // "" with `none`: no suggestion at all
    bool none = false;
  };
  // The --name cases exit 0: a name that matches nothing is a warning on stderr, not an error.
  const slip cases[] = {
      {{"dupm", t}, 1, "unknown command 'dupm' (did you mean 'dump'?)"},
      {{"stat", t}, 1, "(did you mean 'stats'?)"},
      {{"help", "expor"}, 1, "no command 'expor' (did you mean 'export'?)"},
      {{"frobnicate"}, 1, "", true},
      {{"dump", "--nmae", "x", t}, 1, "unknown option --nmae (did you mean '--name'?)"},
      {{"stats", "--jsno", t}, 1, "(did you mean '--json'?)"},
      {{"dump", "--name", "/pipeline/acquired_outptu", t}, 0,
       "--name '/pipeline/acquired_outptu' matched no event name (did you mean '/pipeline/acquired_output'?)"},
      // Workers see the names in any order: the same nearest one.
      {{"dump", "-j", "2", "--chunk-bytes", "512", "--name", "/pipeline/acquired_outptu", t}, 0,
       "(did you mean '/pipeline/acquired_output'?)"},
      {{"dump", "--name", "acquired_output", t}, 0, "names are whole paths", true},
      {{"dump", "--name", "", t}, 0, "--name '' matched no event name\n", true},
  };
  for (const auto& c : cases) {
    std::string shown;
    // The command line, for the failure messages only.
    for (const auto& a : c.args) shown += a + " ";
    const result r = run(c.args);
    EXPECT_EQ(r.code, c.code) << shown << r.err;
    if (!c.in_err.empty()) {
      EXPECT_NE(r.err.find(c.in_err), std::string::npos) << shown << r.err;
    }
    if (c.none) {
      EXPECT_EQ(r.err.find("did you mean"), std::string::npos) << shown << r.err;
    }
  }
}

TEST_F(Conventions, AFromAfterTheLastEventSaysSo) {
  const std::string t = trace();
  // One and two workers must both notice that the window starts after the last event.
  for (const std::string jobs : {"1", "2"}) {
    const result r = run({"dump", "-j", jobs, "--chunk-bytes", "4096", "--from", "60min", t});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("--from 60min is tick"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("after the trace's last event (tick "), std::string::npos) << r.err;
  }
  // A window that holds events says nothing of the kind.
  EXPECT_EQ(run({"dump", "--from", "10ms", t}).err.find("last event"), std::string::npos);
}

TEST_F(Conventions, StatsSortByWhatDominates) {
  const std::string t = trace();
  // Runs stats --json with the extra options and returns its "events" array.
  const auto rows = [&](std::vector<std::string> extra) {
    std::vector<std::string> args{"stats", "--json", t};
    args.insert(args.end(), extra.begin(), extra.end());
    const result r = run(args);
    EXPECT_EQ(r.code, 0) << r.err;
    return json::parse(r.out)["events"];
  };
  // Checks each adjacent pair and skips pairs where either value is null. Descending counts [5, 3,
  // 3] pass; [3, 5] fails.
  const auto ordered = [](const json& events, const char* key, bool descending) {
    for (std::size_t i = 1; i < events.size(); ++i) {
      const json &a = events[i - 1][key], &b = events[i][key];
      if (a.is_null() || b.is_null()) continue;
      if (descending ? a < b : a > b) return false;
    }
    return true;
  };
  EXPECT_TRUE(ordered(rows({}), "name", false));
  EXPECT_TRUE(ordered(rows({"--sort", "count"}), "count", true));
  // With -r, bytes are expected in ascending order, the reverse of the descending order that count
  // and rate get by default.
  EXPECT_TRUE(ordered(rows({"--sort", "bytes", "-r"}), "payload_bytes", false));
  EXPECT_TRUE(ordered(rows({"--sort", "rate"}), "rate_per_s", true));
  EXPECT_TRUE(ordered(rows({"--sort", "name", "-r"}), "name", true));
  const json by_count = rows({"--sort", "count"});
  // Strictly greater, so the count order is not passing only because every count is equal.
  EXPECT_GT(by_count.front()["count"], by_count.back()["count"]);
  // The table sorts the same way, with the total row last.
  const result table = run({"stats", "--sort", "count", t});
  const auto lines = table.lines();
  ASSERT_GT(lines.size(), 3u);
  EXPECT_EQ(lines[1].substr(0, lines[1].find(' ')), by_count.front()["name"].get<std::string>());
  EXPECT_EQ(lines.back().substr(0, 5), "(all)");
  const result bad = run({"stats", "--sort", "size", t});
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("--sort must be name, count, bytes or rate"), std::string::npos) << bad.err;
}

TEST_F(Conventions, QueryTakesItsSqlFromTheArgumentAFileOrStandardInput) {
  const std::string t = trace();
  ASSERT_EQ(run({"load", "-o", path("t.db"), t}).code, 0);
  const std::string db = path("t.db");
  // The SQL starts with "--", so the parser must take it as SQL and not as an option.
  const std::string sql = "-- how many\nSELECT count(*) AS n FROM events";
  spit(path("q.sql"), sql);
  struct source {
    const char* what;
    std::vector<std::string> args;
    std::string input;
  };
  // Every source runs the same query; CSV rows end in \r\n, which is why the expected output is
  // "n\r\n1000\r\n".
  const source sources[] = {
      {"a comment first, options after", {"query", db, sql, "--format", "csv"}, ""},
      {"options first", {"query", "--format", "csv", db, sql}, ""},
      {"a trace", {"query", "--format=csv", t, sql}, ""},
      {"-f FILE", {"query", "-f", path("q.sql"), "--format", "csv", db}, ""},
      {"-f -", {"query", "--format", "csv", db, "-f", "-"}, sql},
      {"standard input", {"query", "--format", "csv", db}, sql},
  };
  for (const auto& s : sources) {
    const result r = run_with_input(s.args, s.input);
    EXPECT_EQ(r.code, 0) << s.what << ": " << r.err;
    EXPECT_EQ(r.out, "n\r\n1000\r\n") << s.what;
  }
  // The rows never replace what they come from.
  for (const std::string& input : {db, t}) {
    const std::string before = slurp(input);
    const result onto = run({"query", input, sql, "-o", input});
    EXPECT_EQ(onto.code, 1);
    EXPECT_NE(onto.err.find("will not write " + input), std::string::npos) << onto.err;
    EXPECT_EQ(slurp(input), before);
  }
  // A negative number is SQL too, not an option.
  const result negative = run({"query", "--format", "csv", db, "-1 + 0 AS x"});
  EXPECT_EQ(negative.code, 1);  // not a statement: an SQL error, not an unknown option
  EXPECT_NE(negative.err.find("SQL"), std::string::npos) << negative.err;

  // SQL both inline and from -f is refused, as is "-" with empty standard input.
  EXPECT_EQ(run({"query", db, sql, "-f", path("q.sql")}).code, 1);
  EXPECT_EQ(run_with_input({"query", "-", "--format", "csv"}, "").code, 1);
  const result missing = run({"query", db, "-f", path("none.sql")});
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("cannot open " + path("none.sql")), std::string::npos) << missing.err;

  // A statement of 100 KB is quoted by the part of the faulty line around
  // the fault, whether that line is short or the long one.
  const std::string long_text = "'" + std::string(100000, 'x') + "'";
  struct big_fault {
    std::string sql, place, excerpt;
  };
  const big_fault faults[] = {
      {"SELECT " + long_text + " AS s,\n  1 FROM FROM events", "(line 2, column 10)", "\n    1 FROM FROM events\n"},
      {"SELECT " + long_text + " FRM events", "(column 100015)", "xxxxxxxx' FRM events\n"},
  };
  for (const auto& f : faults) {
    const result r = run({"query", db, f.sql});
    EXPECT_EQ(r.code, 1);
    // Under 400 bytes of stderr shows that only an excerpt of the 100 KB line is quoted.
    EXPECT_LT(r.err.size(), 400u) << r.err.size();
    EXPECT_NE(r.err.find(f.place), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(f.excerpt), std::string::npos) << r.err;
  }
}

// Opening the FIFO to read it would block, since nothing writes to it, so each command must fail
// on the output path before it opens the trace; the 10 second bound catches a command that waits.
TEST_F(Conventions, EveryCommandRefusesAnOutputItCannotCreateBeforeWaitingForTheTrace) {
  const std::string fifo = path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // nobody ever writes to it
  const std::string nowhere = path("no/such/folder/out");
  const std::vector<std::vector<std::string>> commands = {
      {"dump", fifo},     {"stats", fifo},   {"export", "--chrome", fifo},
      {"report", fifo},   {"convert", fifo}, {"query", fifo, "SELECT 1"},
  };
  // Taken by value so that -o can be appended to each command.
  for (auto args : commands) {
    args.insert(args.end(), {"-o", nowhere});
    const auto started = std::chrono::steady_clock::now();
    const result r = run(args);
    EXPECT_EQ(r.code, 1) << args[0] << ": " << r.err;
    EXPECT_NE(r.err.find("cannot create " + nowhere), std::string::npos) << args[0] << ": " << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << args[0];
  }
}

TEST_F(Conventions, SqliteLoadPrintsOneLinePerLoadedTrace) {
  const std::string t = trace();
  ASSERT_EQ(run({"convert", t, "-o", path("t.jsonl")}).code, 0);
  const result r = run({"load", "-o", path("new.db"), t, path("t.jsonl")});
  EXPECT_EQ(r.code, 0) << r.err;
  // Each line is tab-separated: path, the trace's number in the database, its event count and
  // "complete".
  EXPECT_EQ(r.lines(), (std::vector<std::string>{t + "\t1\t1000\tcomplete", path("t.jsonl") + "\t2\t1000\tcomplete"}));
  // A trace cut short is loaded up to its fault and says so.
  const std::string whole = slurp(t);
  // Dropping the last 3 bytes cuts the final record short.
  spit(path("cut.svt"), whole.substr(0, whole.size() - 3));
  const result cut = run({"load", "-o", path("new.db"), path("cut.svt")});
  // Status 2 marks a trace that was loaded only up to a fault.
  EXPECT_EQ(cut.code, 2);
  ASSERT_EQ(cut.lines().size(), 1u) << cut.out;
  // The cut trace is number 3 because new.db already holds the two traces loaded above.
  EXPECT_EQ(cut.lines()[0].substr(0, path("cut.svt").size() + 3), path("cut.svt") + "\t3\t");
  EXPECT_EQ(cut.lines()[0].substr(cut.lines()[0].size() - 6), "\tfault");
}

}  // namespace
