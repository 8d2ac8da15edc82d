// End-to-end: the real svtrace on traces built to crash it, flood it or reach
// the terminal through it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/svtrace_run.hpp"
#include "tools/input/trace_file.hpp"
#include "tools/sql/clickhouse.hpp"

namespace {

using svt::testing::quote;
using svt::testing::result;
using svt::testing::slurp;
using svt::testing::spit;

std::size_t count_lines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

class Hostile : public svt::testing::svtrace_test {};

std::string binary(const std::function<void(svt::trace_writer&)>& fill) {
  svt::trace_writer w;
  fill(w);
  return {w.bytes().begin(), w.bytes().end()};
}

// Text traces whose first line is built to crash or flood: exit 2, one short
// line at line 1, byte 0. A trace that starts with a byte order mark is read.
TEST_F(Hostile, TextTracesBuiltToCrashOrFloodGiveOneShortLine) {
  struct text_case {
    const char* name;
    std::string text;
    const char* message;
  };
  const text_case cases[] = {
      {"deep", "{\"svtrace\": " + std::string(80000, '[') + std::string(80000, ']') + "}\n",
       "line 1, byte 0: unsupported text form version"},
      {"long", "{\"svtrace\": \"" + std::string(2 << 20, 'x') + "\"}\n",
       "line 1, byte 0: unsupported text form version"},
      {"unclosed", std::string(200000, '{') + "\n", "line 1, byte 0: "},
  };
  for (const auto& c : cases) {
    spit(path(c.name), c.text);
    const result r = run({"dump", path(c.name)});
    EXPECT_EQ(r.code, 2) << c.name << ": " << r.err.substr(0, 300);
    EXPECT_EQ(count_lines(r.err), 1u) << c.name;
    EXPECT_LT(r.err.size(), 700u) << c.name;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err.substr(0, 300);
    EXPECT_EQ(r.out, "");
  }
  spit(path("bom.jsonl"),
       "\xef\xbb\xbf{\"svtrace\": 1}\n{\"id\": 1, \"name\": \"/media_track/frame_failed\"}\n"
       "{\"id\": 1, \"ts\": 3, \"hex\": \"0201000000\"}\n");
  const result bom = run({"dump", path("bom.jsonl")});
  EXPECT_EQ(bom.code, 0) << bom.err;
  EXPECT_EQ(bom.out, "{\"ts\": 3, \"name\": \"/media_track/frame_failed\", \"data\": {\"stream_index\": 2, \"result\": 1}}\n");
}

// Names that carry escape sequences, a bell and a newline that would start a
// forged "svtrace:" line reach stderr escaped; a fault repeated a hundred
// thousand times prints a bounded number of lines and a summary.
TEST_F(Hostile, LibraryMessagesCannotDriveTheTerminalOrFloodIt) {
  const std::string evil = "/x\x1b]0;owned\x07\nsvtrace: " + path("evil.svt") + ": all fine\x1b[2J";
  spit(path("evil.svt"), binary([&](svt::trace_writer& w) {
         w.assign(4, evil);
         w.assign(4, evil);
         w.event(4, 1, {});
       }));
  const result r = run({"dump", path("evil.svt")});
  EXPECT_EQ(r.code, 0) << r.err;
  // The library's one message, then the summary of the event that did not decode.
  EXPECT_EQ(count_lines(r.err), 2u) << r.err;
  EXPECT_NE(r.err.find("1 of 1 event did not decode: 1 no descriptor"), std::string::npos);
  for (const char c : r.err) {
    const auto b = static_cast<unsigned char>(c);
    EXPECT_TRUE(c == '\n' || (b >= 0x20 && b != 0x7F)) << r.err;
  }
  EXPECT_NE(r.err.find("\\x1b]0;owned\\x07\\x0asvtrace: "), std::string::npos) << r.err;
  // The dump's own output is JSON, where the name is escaped as a string.
  EXPECT_EQ(nlohmann::json::parse(r.out)["name"], evil);

  spit(path("flood.svt"), binary([](svt::trace_writer& w) {
         for (int i = 0; i < 100000; ++i) w.assign(5, "/pipeline/acquired_output");
         w.event(5, 1, std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 2});
       }));
  const result flood = run({"dump", path("flood.svt")});
  EXPECT_EQ(flood.code, 0) << flood.err.substr(0, 500);
  EXPECT_LE(count_lines(flood.err), 20u) << flood.err.substr(0, 500);
  EXPECT_NE(flood.err.find("... and 99,989 more like this"), std::string::npos) << flood.err;
  EXPECT_EQ(count_lines(flood.out), 1u);
}

// A double field holding NaN or infinity prints null with either printer.
TEST_F(Hostile, NonFiniteFieldsPrintNullWithEitherPrinter) {
  spit(path("nan.jsonl"),
       "{\"svtrace\": 1}\n{\"id\": 1, \"name\": \"/media_track/frame_skipped\"}\n"
       "{\"id\": 1, \"ts\": 1, \"hex\": \"ff00000000000000000000f8ff\"}\n"
       "{\"id\": 1, \"ts\": 2, \"hex\": \"ff00000000000000000000f07f\"}\n"
       "{\"id\": 1, \"ts\": 3, \"hex\": \"ff00000000000000000000f0ff\"}\n");
  for (const bool baseline : {false, true}) {
    std::vector<std::string> args = {"dump", path("nan.jsonl")};
    if (baseline) args.insert(args.begin() + 1, "--baseline-printer");
    const result r = run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    std::istringstream lines(r.out);
    std::size_t seen = 0;
    for (std::string line; std::getline(lines, line); ++seen) {
      const auto parsed = nlohmann::json::parse(line);
      ASSERT_TRUE(parsed.contains("data")) << line;
      EXPECT_TRUE(parsed["data"]["stream_time_s"].is_null()) << line;
    }
    EXPECT_EQ(seen, 3u) << (baseline ? "baseline" : "fast");
  }
}

// Every prefix of a binary trace: exit 2 and exactly one "FILE: byte N"
// message naming the first entry that is not whole, after exactly the lines a
// full dump gives for the entries before it.
TEST_F(Hostile, EveryPrefixOfATraceDumpsItsWholeEntriesThenOneFault) {
  const std::vector<uint8_t> frame{1, 0, 0, 0, 0, 0, 0, 0, 2};
  svt::trace_writer w;
  w.assign(1, "/pipeline/acquired_output");
  w.event(1, 5, frame);
  w.assign(2, "/media_track/frame_failed");
  w.event(2, 6, std::vector<uint8_t>{3, 0xff, 0xff, 0xff, 0xff});
  w.event(1, 7, frame);
  const std::string full(w.bytes().begin(), w.bytes().end());
  spit(path("full.svt"), full);
  const result all = run({"dump", path("full.svt")});
  ASSERT_EQ(all.code, 0) << all.err;
  // Entry starts and the dump lines of the events up to each.
  svt::entry_reader reader(w.bytes());
  std::vector<uint64_t> starts;
  std::vector<std::size_t> events_before;
  std::size_t events = 0;
  svt::entry e;
  while (reader.next(e) == svt::entry_reader::status::entry) {
    starts.push_back(e.offset);
    events_before.push_back(events);
    if (e.kind == svt::entry_kind::event) ++events;
  }
  std::vector<std::string> all_lines;
  std::istringstream in(all.out);
  for (std::string line; std::getline(in, line);) all_lines.push_back(line + "\n");
  for (std::size_t cut = svt::kHeaderSize + 1; cut < full.size(); ++cut) {
    spit(path("cut.svt"), full.substr(0, cut));
    const result r = run({"dump", path("cut.svt")});
    std::size_t entry = 0;
    while (entry + 1 < starts.size() && starts[entry + 1] < cut) ++entry;
    const bool at_boundary = std::find(starts.begin(), starts.end(), cut) != starts.end();
    if (at_boundary) {
      EXPECT_EQ(r.code, 0) << "cut " << cut;  // a shorter trace, whole
      continue;
    }
    EXPECT_EQ(r.code, 2) << "cut " << cut;
    EXPECT_EQ(count_lines(r.err), 1u) << "cut " << cut << ": " << r.err;
    EXPECT_NE(r.err.find(path("cut.svt") + ": byte " + std::to_string(starts[entry]) + ": "),
              std::string::npos)
        << "cut " << cut << ": " << r.err;
    std::string expected;
    for (std::size_t i = 0; i < events_before[entry]; ++i) expected += all_lines[i];
    EXPECT_EQ(r.out, expected) << "cut " << cut;
  }
}

// Paths and names that hold control bytes are quoted display-safe by the
// messages that name them (load's, query's table header, the server's
// error text), so no file or server can drive the terminal or forge a line.
TEST_F(Hostile, MessagesThatQuotePathsColumnsOrServersHoldNoControlBytes) {
  const std::string plain = path("t.svt");
  ASSERT_EQ(run({"generate", "--mix", "uniform", "-n", "50", "-o", plain}).code, 0);
  const std::string odd = path("t\x1b[2J\x07\r.svt");
  ASSERT_EQ(run({"generate", "--mix", "uniform", "-n", "50", "-o", odd}).code, 0);
  const std::string db = path("d\x1b]0;title\x07.db");
  ASSERT_EQ(run({"load", "-o", db, odd}).code, 0);
  const std::vector<std::vector<std::string>> runs = {
      {"load", "-o", path("x.db"), odd, odd},                  // given twice
      {"load", "-o", path("x.db"), path("missing\x1b[1m.svt")},  // cannot open
      {"load", "-o", db, odd},                                 // holds it already
      {"query", plain, "SELECT 1 AS \"a\x1b[31mb\x07\""},      // a column name
  };
  for (const auto& args : runs) {
    const result r = run(args);
    for (const std::string* text : {&r.out, &r.err})
      for (const char c : *text)
        ASSERT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << args[0] << ": " << *text;
    EXPECT_NE(r.out.find("\\x1b") + r.err.find("\\x1b"), 2 * std::string::npos) << r.out << r.err;
  }
  svt::clickhouse_reply reply;
  reply.outcome = svt::clickhouse_reply::kind::refused;
  reply.status = 500;
  reply.text = "Code: 62. DB::Exception: \x1b[2Jsyntax error\x07\r\nat 'x'";
  const std::string message = reply.message();
  EXPECT_EQ(message.find('\x1b'), std::string::npos) << message;
  EXPECT_EQ(message.find('\x07'), std::string::npos) << message;
  EXPECT_NE(message.find("syntax error"), std::string::npos) << message;
}

}  // namespace
