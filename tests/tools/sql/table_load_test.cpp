// The table-load driver against a sink that records what it is handed: the
// order of the calls, the rows of undecodable events, one table question per
// name and file, and that every failure (the sink's, an interrupt) stops the
// walk and aborts the file with nothing handed over after it.
#include "tools/sql/table_load.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tools/input/generate.hpp"
#include "tools/input/trace_file.hpp"

namespace {

using namespace svt;

// Every call, and where a test wants it to fail.
class recording_sink final : public table_sink {
 public:
  enum class call { begin, table, record, event, healthy, end, abort, derived_table, derived };
  std::vector<call> calls;
  std::vector<event_entry> events;            // copies; names stay valid while the walk lives
  std::vector<std::string> errors;            // the events rows' error texts ("" for none)
  std::map<std::string, std::size_t> tables;  // by name: the index handed out
  std::vector<std::pair<std::string, std::size_t>> records;  // name, index used
  std::vector<std::string> asked;                            // record_table() questions, by name
  std::vector<std::string> derived_asked;                    // derived_table() questions
  std::vector<std::pair<std::size_t, std::size_t>> derived;  // table index, cells
  std::optional<std::size_t> files_before_end;
  bool fault_at_end = false;

  std::optional<call> fail_in;
  std::size_t fail_after = 0;  // calls of `fail_in` that succeed first
  bool throws = false;         // the failing call throws (out of memory) instead

  bool begin_file(walk&, std::string& error) override { return step(call::begin, error); }
  bool record_table(walk_view& event, std::size_t& table, std::string& error) override {
    const std::string name(event.name().text);
    asked.push_back(name);
    // A table for every name but one, which has none.
    table = name == "/pipeline/acquired_output" ? kNoTable
                                                : tables.emplace(name, tables.size()).first->second;
    return step(call::table, error);
  }
  bool record_row(std::size_t table, walk_view& event, uint64_t, const char*& problem,
                  std::string& error) override {
    records.emplace_back(event.name().text, table);
    if (table == kNoTable) problem = "no table here";
    return step(call::record, error);
  }
  bool event_row(const event_entry& row, std::string& error) override {
    events.push_back(row);
    errors.push_back(row.error != nullptr ? row.error : "");
    return step(call::event, error);
  }
  bool derived_table(const table_schema& table, std::size_t& index, std::string& error) override {
    index = 100;
    while (index - 100 < derived_tables().size() && derived_tables()[index - 100].table != table.table) ++index;
    derived_asked.push_back(table.table);
    return step(call::derived_table, error);
  }
  bool derived_row(std::size_t table, std::span<const table_cell> row, std::string& error) override {
    derived.emplace_back(table, row.size());
    return step(call::derived, error);
  }
  bool healthy(std::string& error) override { return step(call::healthy, error); }
  bool end_file(walk& w, uint64_t n, std::string& error) override {
    files_before_end = n;
    fault_at_end = w.fault().has_value();
    return step(call::end, error);
  }
  void abort() override { calls.push_back(call::abort); }

  std::size_t count(call c) const { return std::count(calls.begin(), calls.end(), c); }

 private:
  bool step(call c, std::string& error) {
    calls.push_back(c);
    if (fail_in != c) return true;
    if (fail_after > 0) {
      --fail_after;
      return true;
    }
    if (throws) throw std::bad_alloc();
    error = "sink failed";
    return false;
  }
};

class TableLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = ::testing::TempDir() + "svt_table_load_" + std::to_string(::getpid()) + ".svt";
  }
  void TearDown() override { std::remove(path_.c_str()); }

  // The generator's events, then one of each kind that does not decode;
  // `cut` drops that many bytes from the end.
  void write_trace(uint64_t events, std::size_t cut = 0) {
    trace_writer w;
    generate_trace(w, events, 11);
    w.event(900, 5, std::vector<uint8_t>{1, 2, 3});  // an id never assigned
    w.assign(901, "/custom/thing");
    w.event(901, 6, std::vector<uint8_t>{4});   // no descriptor
    w.event(1, 7, std::vector<uint8_t>{1, 2});  // too short for its record
    std::FILE* f = std::fopen(path_.c_str(), "wb");
    std::fwrite(w.bytes().data(), 1, w.bytes().size() - cut, f);
    std::fclose(f);
  }
  walk_options options() const {
    walk_options o;
    o.trace = path_;
    o.libraries = {SVT_CORE_LIBRARY, SVT_MODULE_LIBRARY};
    o.progress = false;
    return o;
  }

  std::string path_;
};

TEST_F(TableLoad, HandsEveryEventInOrderWithItsRecordRowOrWhyNot) {
  write_trace(3000);
  recording_sink sink;
  std::set<std::string> names_per_file[2];
  for (int file = 0; file < 2; ++file) {
    const std::size_t first = sink.events.size();
    walk w(options());
    ASSERT_EQ(w.open(), kOk);
    std::string error;
    ASSERT_TRUE(load_trace(w, sink, nullptr, error)) << error;
    EXPECT_EQ(*sink.files_before_end, sink.events.size() - first);
    EXPECT_EQ(*sink.files_before_end, w.events_selected());
    EXPECT_FALSE(sink.fault_at_end);
    // Every position once, in order; the three that do not decode at the end.
    for (std::size_t i = first; i < sink.events.size(); ++i)
      ASSERT_EQ(sink.events[i].seq, i - first);
    const std::vector<std::string> last(sink.errors.end() - 3, sink.errors.end());
    EXPECT_EQ(last, (std::vector<std::string>{"unknown id", "no descriptor", "decode failed"}));
    for (std::size_t i = first; i + 3 < sink.events.size(); ++i)
      EXPECT_EQ(sink.errors[i],
                sink.events[i].name->text == "/pipeline/acquired_output" ? "no table here" : "")
          << i;
    EXPECT_EQ(w.finish(), kOk);
  }
  using call = recording_sink::call;
  EXPECT_EQ(sink.count(call::begin), 2u);
  EXPECT_EQ(sink.count(call::end), 2u);
  EXPECT_EQ(sink.count(call::abort), 0u);
  // begin, the derived tables, then rows, then end, per file; rows of one
  // event are the derived rows it completes, its record's, then its own.
  EXPECT_EQ(sink.calls.front(), call::begin);
  EXPECT_EQ(sink.calls[1], call::derived_table);
  EXPECT_EQ(sink.calls.back(), call::end);
  for (std::size_t i = 0; i + 1 < sink.calls.size(); ++i) {
    if (sink.calls[i] == call::record) {
      ASSERT_EQ(sink.calls[i + 1], call::event) << i;
    }
    if (sink.calls[i] == call::derived) {
      ASSERT_TRUE(sink.calls[i + 1] == call::derived || sink.calls[i + 1] == call::table ||
                  sink.calls[i + 1] == call::record || sink.calls[i + 1] == call::event || sink.calls[i + 1] == call::end)
          << i;
    }
  }
  // Every derived table asked for once per file, and its rows by the index
  // handed back, each with a cell per column.
  EXPECT_EQ(sink.derived_asked.size(), 2 * derived_tables().size());
  EXPECT_FALSE(sink.derived.empty());
  for (const auto& [table, cells] : sink.derived) {
    ASSERT_GE(table, 100u);
    ASSERT_LT(table - 100, derived_tables().size());
    EXPECT_EQ(cells, derived_tables()[table - 100].columns.size());
  }

  // One question per decoded name and file, and its answer used for every record.
  std::multiset<std::string> asked(sink.asked.begin(), sink.asked.end());
  std::set<std::string> decoded;
  for (const auto& [name, table] : sink.records) {
    decoded.insert(name);
    const auto it = sink.tables.find(name);
    EXPECT_EQ(table, it == sink.tables.end() ? table_sink::kNoTable : it->second) << name;
  }
  EXPECT_GT(decoded.size(), 5u);
  for (const std::string& name : decoded) EXPECT_EQ(asked.count(name), 2u) << name;
  EXPECT_EQ(asked.size(), 2 * decoded.size());
}

TEST_F(TableLoad, ACutTraceEndsTheFileWithItsFaultVisible) {
  write_trace(2000, 9);
  recording_sink sink;
  walk w(options());
  ASSERT_EQ(w.open(), kOk);
  std::string error;
  ASSERT_TRUE(load_trace(w, sink, nullptr, error)) << error;
  EXPECT_TRUE(sink.fault_at_end);
  EXPECT_EQ(*sink.files_before_end, sink.events.size());
  EXPECT_GT(sink.events.size(), 1000u);
  EXPECT_EQ(sink.count(recording_sink::call::abort), 0u);
  EXPECT_EQ(w.finish(), kBadInput);
}

TEST_F(TableLoad, AFailureOrAnInterruptStopsTheWalkAndAbortsTheFile) {
  write_trace(10000);
  using call = recording_sink::call;
  struct failure_case {
    const char* what;
    std::optional<call> in;
    std::size_t after;
    bool interrupt;
    bool throws = false;
  };
  const failure_case cases[] = {
      {"begin_file", call::begin, 0, false},
      {"the first table question", call::table, 0, false},
      {"a later table question", call::table, 3, false},
      {"a record row", call::record, 500, false},
      {"a derived table question", call::derived_table, 1, false},
      {"a derived row", call::derived, 300, false},
      {"an events row", call::event, 700, false},
      {"the sink's health, past the first poll", call::healthy, 1, false},
      {"end_file", call::end, 0, false},
      {"an interrupt", std::nullopt, 0, true},
      // A sink may write on a thread of its own from the walk's memory: it
      // must have aborted before the exception unwinds the walk.
      {"a record row that throws", call::record, 500, false, true},
      {"a derived row that throws", call::derived, 300, false, true},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.what);
    recording_sink sink;
    sink.fail_in = c.in;
    sink.fail_after = c.after;
    walk w(options());
    ASSERT_EQ(w.open(), kOk);
    volatile std::sig_atomic_t interrupted = c.interrupt ? SIGINT : 0;
    std::string error;
    sink.throws = c.throws;
    if (c.throws) {
      EXPECT_THROW(load_trace(w, sink, &interrupted, error), std::bad_alloc);
    } else {
      EXPECT_FALSE(load_trace(w, sink, &interrupted, error));
      EXPECT_EQ(error, c.interrupt ? "interrupted" : "sink failed");
    }
    EXPECT_TRUE(w.stopped());
    // Abort last and once; no end after a failure before it.
    EXPECT_EQ(sink.calls.back(), call::abort);
    EXPECT_EQ(sink.count(call::abort), 1u);
    EXPECT_EQ(sink.count(call::end), c.in == call::end ? 1u : 0u);
    if (c.in == call::event) {
      EXPECT_EQ(sink.events.size(), c.after + 1);
    }
    if (c.in == call::healthy) {
      // The second poll comes a few thousand events in, not at the end.
      EXPECT_GT(sink.events.size(), 1000u);
      EXPECT_LT(sink.events.size(), 9000u);
    }
    if (c.interrupt) {
      EXPECT_TRUE(sink.events.empty());
    }
    w.finish();
  }
}

}  // namespace
