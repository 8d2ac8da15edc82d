// End-to-end: the real svtrace executable, with the real libraries found next
// to it, on small fixtures and generated traces.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/svtrace_run.hpp"
#include "tests/tools/views/trace_event_check.hpp"
#include "tools/input/trace_file.hpp"
#include "tools/views/timeline_rules.hpp"

namespace {

using nlohmann::json;

using svt::testing::quote;
using svt::testing::result;
using svt::testing::slurp;
using svt::testing::spit;

class Svtrace : public svt::testing::svtrace_test {
 protected:
  // The uniform mix: every event type early, distinct timestamps and odd values.
  std::string generate(int events, const std::string& name = "gen.svt") const {
    const result r = run({"generate", "--mix", "uniform", "-n", std::to_string(events), "--seed", "5", "-o", path(name)});
    EXPECT_EQ(r.code, 0) << r.err;
    return path(name);
  }
};

std::vector<json> parse_lines(const result& r) {
  std::vector<json> v;
  for (const auto& line : r.lines()) v.push_back(json::parse(line));
  return v;
}

TEST_F(Svtrace, DumpsEveryEventTypeAsTheExpectedJsonFromBothForms) {
  const std::string fixture = std::string(SVT_TEST_DATA) + "/all_events.jsonl";
  const std::string expected = slurp(std::string(SVT_TEST_DATA) + "/all_events.expected");
  ASSERT_EQ(run({"convert", fixture, "-o", path("all.svt")}).code, 0);
  for (const std::string& trace : {fixture, path("all.svt")}) {
    const result r = run({"dump", trace});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, expected) << trace;
    std::set<std::string> names;
    for (const auto& line : r.lines()) {
      json parsed;
      ASSERT_NO_THROW(parsed = json::parse(line)) << line;
      EXPECT_TRUE(parsed["data"].is_object()) << line;
      names.insert(parsed["name"].get<std::string>());
    }
    EXPECT_EQ(names.size(), 39u);
  }
}

TEST_F(Svtrace, EventsThatDoNotDecodeStillGetALineAndMessagesShowOnce) {
  spit(path("odd.jsonl"),
       "{\"svtrace\": 1}\n"
       "{\"id\": 7, \"ts\": 10, \"hex\": \"0102\"}\n"                       // id never assigned
       "{\"id\": 1, \"name\": \"/custom/thing\"}\n"
       "{\"id\": 1, \"ts\": 11, \"hex\": \"ff\"}\n"                         // no descriptor
       "{\"id\": 2, \"name\": \"/pipeline/acquired_output\"}\n"
       "{\"id\": 2, \"ts\": 12, \"hex\": \"0000000000000000\"}\n"           // one byte short
       "{\"id\": 2, \"ts\": 13, \"hex\": \"\"}\n"                           // empty payload
       "{\"id\": 2, \"name\": \"/media_track/frame_failed\"}\n"             // id assigned again
       "{\"id\": 2, \"ts\": 14, \"hex\": \"03ffffffff\"}\n");
  const result r = run({"dump", path("odd.jsonl")});
  EXPECT_EQ(r.code, 0) << r.err;
  const auto lines = r.lines();
  const std::vector<std::string> expected = {
      R"({"ts": 10, "name": null, "id": 7, "size": 2, "hex": "0102", "error": "unknown id"})",
      R"({"ts": 11, "name": "/custom/thing", "id": 1, "size": 1, "hex": "ff", "error": "no descriptor"})",
      R"({"ts": 12, "name": "/pipeline/acquired_output", "id": 2, "size": 8, "hex": "0000000000000000", "error": "decode failed"})",
      R"({"ts": 13, "name": "/pipeline/acquired_output", "id": 2, "size": 0, "hex": "", "error": "decode failed"})",
      R"({"ts": 14, "name": "/media_track/frame_failed", "data": {"stream_index": 3, "result": -1}})"};
  EXPECT_EQ(lines, expected);
  for (const auto& line : lines) EXPECT_TRUE(json::accept(line)) << line;
  // Both libraries see the same stream faults; each is reported once, with the file.
  const auto count = [&](const std::string& text) {
    std::size_t n = 0;
    for (auto at = r.err.find(text); at != std::string::npos; at = r.err.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("got data for an event with an unknown id: 7"), 1u) << r.err;
  EXPECT_EQ(count("got event id 2 for the '/media_track/frame_failed' event"), 1u) << r.err;
  // One summary line at the end counts what did not decode; --strict makes it exit 3.
  EXPECT_EQ(count(path("odd.jsonl") +
                  ": 4 of 5 events did not decode: 1 unknown id, 1 no descriptor, 2 decode failed\n"),
            1u)
      << r.err;
  EXPECT_EQ(count(path("odd.jsonl") + ": "), 3u) << r.err;
  const result strict = run({"dump", "--strict", path("odd.jsonl")});
  EXPECT_EQ(strict.code, 3);
  EXPECT_EQ(strict.out, r.out);
}

// A trace, its fault and what must have been printed before it.
struct bad_input {
  const char* name;
  std::string bytes;        // file contents; absent file when `missing`
  bool missing;
  std::string message;      // part of the one error line
  std::size_t lines_before; // dump lines printed before the fault
};

std::string binary(const std::function<void(svt::trace_writer&)>& fill) {
  svt::trace_writer w;
  fill(w);
  return {w.bytes().begin(), w.bytes().end()};
}

TEST_F(Svtrace, BadInputGivesOneMessageWithFileAndOffsetAfterTheLinesBeforeIt) {
  const std::vector<uint8_t> module{1, 0, 0, 0, 0, 0, 0, 0, 2};
  const std::string good = binary([&](svt::trace_writer& w) {
    w.assign(1, "/pipeline/acquired_output");
    w.event(1, 5, module);
    w.event(1, 6, module);
  });
  const std::size_t cut_event = good.size() - 17 - module.size();  // offset of the last event
  std::string huge_name = good;
  huge_name += std::string("\x01\x09\x00\x00\x00\xff\xff\xff\x7f", 9);
  const bad_input cases[] = {
      {"missing", "", true, "cannot open: No such file or directory", 0},
      {"empty", "", false, "byte 0: empty file (0 bytes)", 0},
      {"bad magic", "\x7f" "ELF and then some more bytes", false, "byte 0: not a trace file", 0},
      {"short header", good.substr(0, 10), false, "byte 0: truncated header: 10 of 16", 0},
      {"truncated event", good.substr(0, good.size() - 1), false,
       "byte " + std::to_string(cut_event) + ": truncated event: payload of 9 bytes", 1},
      {"impossible name", huge_name, false,
       "byte " + std::to_string(good.size()) + ": id assignment for id 9 has a name of 2147483647 bytes", 2},
      {"bad text line",
       "{\"svtrace\": 1}\n{\"id\": 1, \"name\": \"/pipeline/acquired_output\"}\n"
       "{\"id\": 1, \"ts\": 1, \"hex\": \"010000000000000002\"}\n{\"id\": 1, \"ts\": 2, \"hex\": \"zz\"}\n",
       false, "line 4, byte 110: not a hex digit", 1},
  };
  for (const auto& c : cases) {
    const std::string file = path(std::string(c.name) + ".trace");
    if (!c.missing) spit(file, c.bytes);
    const result r = run({"dump", file});
    EXPECT_EQ(r.code, 2) << c.name;
    EXPECT_EQ(r.err, "svtrace: " + file + ": " + r.err.substr(11 + file.size())) << c.name;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
    EXPECT_EQ(r.lines().size(), c.lines_before) << c.name;
    for (const auto& line : r.lines()) EXPECT_TRUE(json::accept(line)) << line;
    // The other walking commands stop at the same fault.
    EXPECT_EQ(run({"stats", file}).code, 2) << c.name;
    EXPECT_EQ(run({"export", "--chrome", file}).code, 2) << c.name;
    EXPECT_EQ(run({"report", file, "-o", path("report.html")}).code, 2) << c.name;
  }
}

TEST_F(Svtrace, FiltersByNameGlobsAndTimestampRange) {
  const std::string trace = generate(400);
  const auto all = parse_lines(run({"dump", trace}));
  ASSERT_EQ(all.size(), 400u);
  const uint64_t from = all[100]["ts"], to = all[299]["ts"];

  const result by_name = run({"dump", "--name", "/pipeline/*", "--name", "/tcp_network/sent",
                              "--exclude", "*failed", trace});
  ASSERT_EQ(by_name.code, 0) << by_name.err;
  std::size_t expected = 0;
  for (const auto& e : all) {
    const std::string name = e["name"];
    if ((name.rfind("/pipeline/", 0) == 0 || name == "/tcp_network/sent") &&
        name.find("failed") == std::string::npos)
      ++expected;
  }
  const auto picked = parse_lines(by_name);
  EXPECT_EQ(picked.size(), expected);
  EXPECT_GT(expected, 50u);
  for (const auto& e : picked) EXPECT_EQ(e["name"].get<std::string>().find("failed"), std::string::npos);

  const auto ranged = parse_lines(run({"dump", "--from", std::to_string(from), "--to=" + std::to_string(to), trace}));
  ASSERT_EQ(ranged.size(), 200u);
  EXPECT_EQ(ranged.front(), all[100]);
  EXPECT_EQ(ranged.back(), all[299]);
}

TEST_F(Svtrace, StatsCountEveryNameAndTheTotals) {
  const std::string trace = generate(300);
  std::map<std::string, uint64_t> counts, bytes;
  for (const auto& e : parse_lines(run({"dump", trace}))) ++counts[e["name"]];
  const result r = run({"stats", "--json", trace});
  ASSERT_EQ(r.code, 0) << r.err;
  const json stats = json::parse(r.out);
  EXPECT_EQ(stats["total"]["count"], 300);
  EXPECT_EQ(stats["total"]["undecoded"], 0);
  ASSERT_EQ(stats["events"].size(), 39u);
  for (const auto& row : stats["events"]) {
    EXPECT_EQ(row["count"], counts[row["name"]]) << row;
    EXPECT_LE(row["first_ts"], row["last_ts"]);
  }
  const result table = run({"stats", trace});
  EXPECT_EQ(table.code, 0);
  EXPECT_NE(table.out.find("/pipeline/released_input"), std::string::npos);
  EXPECT_EQ(table.lines().size(), 1u + 39u + 1u);  // heading, rows, total
}

// The export keeps the trace-event rules and, with --args full, shows every
// event's record (as an instant or at a span's end); times are exact microseconds since the first
// event, or as they stand with --absolute.
TEST_F(Svtrace, ExportShowsEveryRecordWithRelativeOrAbsoluteTimes) {
  const std::string trace = generate(250);
  const auto dumped = parse_lines(run({"dump", trace}));
  std::map<std::string, int> records;
  for (const auto& d : dumped) ++records[d["name"].dump() + " " + d["data"].dump()];
  const uint64_t t0 = dumped.front()["ts"];
  for (const std::string unit : {"ns", "us"}) {
    for (const bool absolute : {false, true}) {
      std::vector<std::string> args = {"export", "--chrome", "--args", "full", "--time-unit", unit, trace,
                                       "-o", path("out.json")};
      if (absolute) args.push_back("--absolute");
      const result r = run(args);
      ASSERT_EQ(r.code, 0) << r.err;
      const std::string text = slurp(path("out.json"));
      const json exported = json::parse(text);
      for (const auto& p : svt::testing::check_trace_events(exported, text, {!absolute})) ADD_FAILURE() << p;
      const auto shown = svt::testing::records_in(exported);
      for (const auto& [record, n] : records) {
        const auto it = shown.find(record);
        EXPECT_TRUE(it != shown.end() && it->second >= n) << record;
      }
      std::set<std::string> processes;
      for (const auto& e : exported["traceEvents"])
        if (e["name"] == "process_name") processes.insert(e["args"]["name"]);
      EXPECT_EQ(processes.size(), 9u);  // pipeline, stream_controller, ..., audio_encoder_opus
      // Instants sit at their event's time since the first event (or as it stands).
      EXPECT_EQ(exported["otherData"]["first_event_ts"], t0);
      std::map<std::string, uint64_t> time_of;
      for (const auto& d : dumped) time_of[d["name"].dump() + " " + d["data"].dump()] = d["ts"];
      const double scale = unit == "ns" ? 1e-3 : 1;
      std::size_t checked = 0;
      for (const auto& e : exported["traceEvents"]) {
        if (e["ph"] != "i" || !e["args"].contains("data") || records[e["args"]["event"].dump() + " " + e["args"]["data"].dump()] != 1)
          continue;
        const uint64_t ts = time_of[e["args"]["event"].dump() + " " + e["args"]["data"].dump()];
        EXPECT_DOUBLE_EQ(e["ts"].get<double>(), static_cast<double>(absolute ? ts : ts - t0) * scale);
        ++checked;
      }
      EXPECT_GT(checked, 50u);
    }
  }
}

// Leaves of a JSON value as path -> value ("a.b", "c[1]").
void leaves_of(const json& v, const std::string& at, std::map<std::string, json>& out) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) leaves_of(*it, at.empty() ? it.key() : at + "." + it.key(), out);
  } else if (v.is_array()) {
    for (std::size_t i = 0; i < v.size(); ++i) leaves_of(v[i], at + "[" + std::to_string(i) + "]", out);
  } else {
    out[at] = v;
  }
}
std::map<std::string, json> leaves_of(const json& v) {
  std::map<std::string, json> out;
  if (!v.is_null()) leaves_of(v, "", out);
  return out;
}
// The same number as the library prints it (six significant digits for reals).
bool same_value(const json& printed, const json& exact) {
  if (printed.is_number_float() || exact.is_number_float()) {
    const double a = printed.get<double>(), b = exact.get<double>();
    return std::abs(a - b) <= 1e-5 * std::max(1.0, std::abs(b));
  }
  return printed == exact;
}

// Where lean text has whitespace outside strings other than the newline
// after each piece: the offsets, at most a few.
std::vector<std::size_t> spaces_outside_strings(const std::string& text) {
  std::vector<std::size_t> found;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size() && found.size() < 5; ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '\\') ++i;
      else if (c == '"') quoted = false;
    } else if (c == '"') {
      quoted = true;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      found.push_back(i);
    }
  }
  return found;
}

// The events the rules table gives one side of a span kind: those of its
// rules that open spans (begin, transition, window) or close them (end,
// transition, window).
std::set<std::string> side_events(const std::string& kind, bool opening) {
  std::set<std::string> out;
  for (const svt::timeline_rule& r : svt::timeline_rules())
    if (r.name == kind && svt::opens_or_closes(r.action) &&
        r.action != (opening ? svt::rule_action::end : svt::rule_action::begin))
      out.insert(std::string(r.event));
  return out;
}
const svt::timeline_rule* span_rule_of(const std::string& event, const std::string& kind) {
  for (const svt::timeline_rule& r : svt::timeline_rules())
    if (r.event == event && r.name == kind) return &r;
  return nullptr;
}
// An entity's label from its pattern and the key values a record has, as
// the thread names spell it: {0} decimal, {0x} hexadecimal with 0x.
std::string label_from(std::string_view pattern, const uint64_t (&keys)[2]) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{' && i + 2 < pattern.size() && (pattern[i + 1] == '0' || pattern[i + 1] == '1')) {
      const uint64_t v = keys[pattern[i + 1] - '0'];
      const bool hex = pattern[i + 2] == 'x';
      if (hex) {
        std::ostringstream h;
        h << "0x" << std::hex << v;
        out += h.str();
      } else {
        out += std::to_string(v);
      }
      i += hex ? 3 : 2;
      continue;
    }
    out += pattern[i];
  }
  return out;
}
// Whether a record has a member, at any depth, named as one the writer puts
// beside an instant's record.
bool names_a_writers_member(const json& v) {
  if (v.is_array()) return std::any_of(v.begin(), v.end(), names_a_writers_member);
  if (!v.is_object()) return false;
  for (const auto& [key, value] : v.items())
    if (key == "data" || key == "event" || key == "failure" || key == "trace_ts" || names_a_writers_member(value))
      return true;
  return false;
}

// --args full writes what the export wrote before lean args existed, byte
// for byte (the expected files come from that build), on one thread and on
// several; the default lean args change nothing a viewer places: the same
// events in the same order on the same threads (counters, drawn per process
// and name, without their tid, and without the points that repeat their
// track's last value, which draw nothing), in a compact layout of one piece per line,
// without the category (the process names the same group), the instants'
// default scope and the fraction's trailing zeros; instants with their whole
// record as their args, spans with exactly the fields both records have
// with different values, on top of keys. What lean args leave out of a span
// is put back from what the file and the rules table say, and must then be
// the full export's: its entity and kind from its thread's name, an entity
// key from the entity's label that the thread's name spells, a record's
// event from the one event the rules table gives that side of the kind.
TEST_F(Svtrace, ExportArgsFullIsTheWholeRecordsAsBeforeAndLeanOnlyTrimsSpans) {
  // The default mix of a generated trace besides the fixtures: the spans of
  // every kind, frames in flight, sockets past the entity bound.
  const result generated = run({"generate", "-n", "6000", "--seed", "3", "-o", path("mix.svt")});
  ASSERT_EQ(generated.code, 0) << generated.err;
  std::size_t spelled_entities = 0, dropped_names = 0, dropped_keys = 0, dropped_records = 0, no_args = 0,
              unwrapped = 0, repeated_points = 0, no_data = 0;
  for (const std::string name : {"session_250", "uniform_120", "mix"}) {
    const bool fixture = name != "mix";
    const std::string trace = fixture ? std::string(SVT_TEST_DATA) + "/" + name + ".jsonl" : path("mix.svt");
    std::string full_text;
    for (const char* jobs : {"1", "3"}) {
      const result full = run({"export", "--chrome", "--args", "full", "-j", jobs, "--chunk-bytes", "4096", trace});
      ASSERT_EQ(full.code, 0) << full.err;
      full_text = full.out;
      if (!fixture) continue;
      const std::string expected = slurp(std::string(SVT_TEST_DATA) + "/" + name + ".chrome.expected");
      const std::string source = "\"" + trace + "\"";
      full_text.replace(full_text.find(source), source.size(), "\"" + name + ".jsonl\"");
      EXPECT_TRUE(full_text == expected) << name << " -j " << jobs << ": --args full differs from before";
    }
    const result lean_run = run({"export", "--chrome", trace});
    ASSERT_EQ(lean_run.code, 0) << lean_run.err;
    const json lean = json::parse(lean_run.out), full = json::parse(full_text);
    for (const auto& p : svt::testing::check_trace_events(lean, lean_run.out, {true})) ADD_FAILURE() << p;
    // A counter point that repeats its track's last value draws nothing:
    // lean args leave it out, and every other piece is the full export's.
    std::vector<json> drawn;
    {
      std::map<std::pair<uint64_t, std::string>, json> last;
      for (const auto& e : full["traceEvents"]) {
        if (e["ph"] == "C") {
          const auto at = last.find({e["pid"], e["name"]});
          if (at != last.end() && at->second == e["args"]) {
            ++repeated_points;
            continue;
          }
          last[{e["pid"], e["name"]}] = e["args"];
        }
        drawn.push_back(e);
      }
    }
    ASSERT_EQ(lean["traceEvents"].size(), drawn.size()) << name;
    EXPECT_LT(lean_run.out.size(), full_text.size()) << name;
    EXPECT_EQ(spaces_outside_strings(lean_run.out), std::vector<std::size_t>{}) << name;
    {  // one piece per line, between the line that opens the events and the one that closes them
      std::istringstream lines(lean_run.out);
      std::string line;
      std::vector<json> pieces;
      bool in_events = false;
      while (std::getline(lines, line)) {
        if (line == "\"traceEvents\":[") in_events = true;
        else if (line == "],") in_events = false;
        else if (in_events) pieces.push_back(json::parse(line.substr(0, line.size() - (line.back() == ','))));
      }
      EXPECT_EQ(pieces, lean["traceEvents"].get<std::vector<json>>()) << name;
    }
    for (const std::string key : {"\"ts\":", "\"dur\":"}) {  // no trailing zeros in a fraction
      for (std::size_t at = lean_run.out.find(key); at != std::string::npos; at = lean_run.out.find(key, at + 1)) {
        const std::size_t end = lean_run.out.find_first_of(",}", at + key.size());
        const std::string number = lean_run.out.substr(at + key.size(), end - at - key.size());
        EXPECT_FALSE(number.find('.') != std::string::npos && number.back() == '0') << name << " " << number;
      }
    }
    std::map<std::pair<uint64_t, uint64_t>, std::string> process_of, thread_of;
    for (const auto& e : full["traceEvents"]) {
      if (e["name"] == "process_name") process_of[{e["pid"], 0}] = e["args"]["name"];
      if (e["name"] == "thread_name") thread_of[{e["pid"], e["tid"]}] = e["args"]["name"];
    }
    for (std::size_t i = 0; i < drawn.size(); ++i) {
      json l = lean["traceEvents"][i], f = drawn[i];
      const std::string at = name + " event " + std::to_string(i);
      // A piece with no args leaves out the member, never writes it empty.
      EXPECT_TRUE(!l.contains("args") || !l["args"].empty()) << at;
      if (!l.contains("args") && f["ph"] != "M") ++no_args;
      const json la = l.value("args", json::object()), fa = f["args"];
      l.erase("args");
      f.erase("args");
      EXPECT_FALSE(l.contains("cat") || l.contains("s")) << at;
      const std::pair<uint64_t, uint64_t> process{f["pid"], 0};
      if (f["ph"] != "M") {
        EXPECT_EQ(f["cat"], process_of[process]) << at;
      }
      if (f["ph"] == "i") {
        EXPECT_EQ(f["s"], "t") << at;
      }
      f.erase("cat");
      f.erase("s");
      if (f["ph"] == "C") {  // drawn by process and name: the thread is no part of it
        EXPECT_FALSE(l.contains("tid")) << at;
        f.erase("tid");
      }
      ASSERT_EQ(l, f) << at;
      if (f["ph"] == "M" || f["ph"] == "C") {
        EXPECT_EQ(la, fa) << at;
        continue;
      }
      if (f["ph"] == "i" && fa.contains("data")) {  // an instant: its whole record, named by the instant
        EXPECT_FALSE(la.contains("event")) << at;
        // The record is the args themselves, but for the writer's own
        // members after it; in "data" where it has members of their names.
        const bool wrapped = names_a_writers_member(fa["data"]) || fa["data"].empty();
        EXPECT_EQ(la.contains("data"), wrapped) << at;
        json lrecord = wrapped ? la["data"] : la, lrest = la, frest = fa;  // failure, trace_ts
        if (wrapped) {
          lrest.erase("data");
        } else {
          ++unwrapped;
          lrecord.erase("failure");
          lrecord.erase("trace_ts");
          for (const auto& [key, v] : fa["data"].items()) lrest.erase(key);
        }
        const auto lv = leaves_of(lrecord), fv = leaves_of(fa["data"]);
        ASSERT_EQ(lv.size(), fv.size()) << at;
        for (const auto& [path, v] : fv) EXPECT_TRUE(lv.count(path) && same_value(v, lv.at(path))) << path;
        frest.erase("data");
        frest.erase("event");
        EXPECT_EQ(lrest, frest) << at;
        continue;
      }
      // A span, or a start or end without its partner.
      const std::string thread = thread_of[{f["pid"], f["tid"]}];
      const std::string entity = fa["entity"], kind = fa["kind"];
      const bool thread_spells_entity = thread == entity || thread.starts_with(entity + ": ");
      if (la.contains("entity")) {
        EXPECT_EQ(la["entity"], entity);
      } else {
        EXPECT_TRUE(thread_spells_entity) << at << " on " << thread;
        ++spelled_entities;
      }
      if (la.contains("kind")) {
        EXPECT_EQ(la["kind"], kind);
      } else {
        const std::string shown = f["name"];  // "output held", "output held (no end)"
        EXPECT_TRUE(shown == kind || shown.starts_with(kind + " (") || thread.starts_with(entity + ": " + kind)) << at;
      }
      for (const auto& [key, value] : fa.items()) {
        if (key != "entity" && key != "kind" && !value.is_object()) {
          EXPECT_EQ(la.value(key, json()), value) << key;
        }
      }
      // Each record's leaves as lean args give them, with the keys the
      // thread's name spells put back; its event, put back from the table.
      std::map<std::string, std::map<std::string, json>> lean_leaves;
      for (const std::string side : {"begin", "end", "first", "last"}) {
        if (!fa.contains(side)) {
          EXPECT_FALSE(la.contains(side)) << at;
          continue;
        }
        const bool opening = side == "begin" || side == "first";
        const json record = la.value(side, json::object());
        const std::string event = fa[side]["event"];
        if (!la.contains(side)) ++dropped_records;
        // A record with no member kept has no "data", never an empty one.
        EXPECT_TRUE(!record.contains("data") || !record["data"].empty()) << at << " " << side;
        if (la.contains(side) && !record.contains("data")) ++no_data;
        if (record.contains("event")) {
          EXPECT_EQ(record["event"], event) << at << " " << side;
        } else {
          EXPECT_EQ(side_events(kind, opening), std::set<std::string>{event}) << at << " " << side;
          ++dropped_names;
        }
        EXPECT_EQ(record.value("trace_ts", json()), fa[side].value("trace_ts", json())) << at << " " << side;
        auto& leaves = lean_leaves[side] = leaves_of(record.value("data", json::object()));
        // Keys are written on the opening record, or on the one record of an
        // unmatched start or end.
        if (!opening && (fa.contains("begin") || fa.contains("first"))) continue;
        const svt::timeline_rule* rule = span_rule_of(event, kind);
        ASSERT_NE(rule, nullptr) << event << " " << kind;
        const auto full_leaves = leaves_of(fa[side]["data"]);
        uint64_t keys[2] = {0, 0};
        bool dropped = false;
        for (std::size_t k = 0; k < 2; ++k) {
          const std::string path(rule->entity->keys[k]);
          if (path.empty() || !full_leaves.count(path)) continue;
          if (full_leaves.at(path).is_number_unsigned()) keys[k] = full_leaves.at(path).get<uint64_t>();
          if (leaves.count(path)) continue;
          // Left out: the label has it, and the thread is named after the label.
          const std::string label(rule->entity->label);
          EXPECT_TRUE(label.find("{" + std::to_string(k)) != std::string::npos) << at << " " << path;
          EXPECT_TRUE(thread_spells_entity) << at << " " << path << " on " << thread;
          leaves[path] = full_leaves.at(path);
          dropped = true;
          ++dropped_keys;
        }
        if (dropped) {
          EXPECT_EQ(label_from(rule->entity->label, keys), entity) << at;
        }
        for (const auto& [path, v] : leaves) EXPECT_TRUE(full_leaves.count(path) && same_value(full_leaves.at(path), v)) << path;
      }
      for (const auto& [begin, end] : {std::pair{"begin", "end"}, std::pair{"first", "last"}}) {
        if (!fa.contains(begin) || !fa.contains(end)) continue;
        const auto fb = leaves_of(fa[begin]["data"]), fe = leaves_of(fa[end]["data"]);
        const auto& lb = lean_leaves[begin];
        const auto& le = lean_leaves[end];
        const auto differs = [](const std::map<std::string, json>& a, const std::map<std::string, json>& b,
                                const std::string& path) { return b.count(path) && b.at(path) != a.at(path); };
        for (const auto& [path, v] : lb) EXPECT_TRUE(fb.count(path) && same_value(fb.at(path), v)) << path;
        for (const auto& [path, v] : fb) {
          if (differs(fb, fe, path)) {
            EXPECT_TRUE(lb.count(path)) << name << " " << begin << " " << path;
          }
        }
        std::set<std::string> want, got;
        for (const auto& [path, v] : fe)
          if (differs(fe, fb, path)) want.insert(path);
        for (const auto& [path, v] : le) got.insert(path);
        EXPECT_EQ(got, want) << at;
      }
    }
  }
  // Every cut was made somewhere.
  for (const std::size_t n :
       {spelled_entities, dropped_names, dropped_keys, dropped_records, no_args, unwrapped, repeated_points, no_data})
    EXPECT_GT(n, 0u);
}

TEST_F(Svtrace, ConvertRoundTripsBetweenBinaryAndTextExactly) {
  const std::string trace = generate(300);
  ASSERT_EQ(run({"convert", trace, "-o", path("t.jsonl")}).code, 0);
  ASSERT_EQ(run({"convert", path("t.jsonl"), "-o", path("back.svt")}).code, 0);
  EXPECT_EQ(slurp(path("back.svt")), slurp(trace));
  ASSERT_EQ(run({"generate", "--mix", "uniform", "-n", "300", "--seed", "5", "--text", "-o", path("g.jsonl")}).code, 0);
  EXPECT_EQ(slurp(path("g.jsonl")), slurp(path("t.jsonl")));
  // A dump of either form is the same.
  EXPECT_EQ(run({"dump", path("t.jsonl")}).out, run({"dump", trace}).out);
}

TEST_F(Svtrace, UsageErrorsExitWithOneAndHelpWithZero) {
  const std::string trace = generate(40);
  const std::vector<std::vector<std::string>> misuse = {
      {},
      {"frobnicate"},
      {"dump"},
      {"dump", "-", "-"},  // standard input can be read once
      {"dump", "--bogus", trace},
      {"dump", "--from", "soon", trace},
      {"dump", "--name", trace},
      {"export", trace},
      {"report", trace},
      {"report", "--buckets", "1", trace, "-o", path("r.html")},
      {"export", "--chrome", "--max-open-spans", "0", trace},
      {"stats", "--time-unit", "days", trace},
      {"convert", trace},
      {"dump", "--library", path("nowhere.so"), trace},
  };
  for (const auto& args : misuse) {
    const result r = run(args);
    EXPECT_EQ(r.code, 1) << (args.empty() ? "(none)" : args[0]) << " " << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
  }
  for (const char* command : {"dump", "stats", "export", "convert", "generate"}) {
    const result r = run({command, "--help"});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("usage: svtrace"), std::string::npos);
  }
  EXPECT_EQ(run({"--help"}).code, 0);
}

TEST_F(Svtrace, OneLibraryDecodesItsOwnCatalogueOnly) {
  const std::string trace = generate(80);
  const std::string core = std::string(SVTRACE_EXE);
  const std::string build_dir = core.substr(0, core.rfind("/tools/"));
  const result r = run({"dump", "--library", build_dir + "/libdovovad-core-trace-consume-buffer.so", trace});
  ASSERT_EQ(r.code, 0) << r.err;
  for (const auto& e : parse_lines(r)) {
    const std::string name = e["name"];
    const bool core_event = name.rfind("/pipeline/", 0) == 0 || name.rfind("/stream_controller/", 0) == 0 ||
                            name.rfind("/stream_sockets/", 0) == 0 || name.rfind("/tcp_network/", 0) == 0;
    EXPECT_EQ(e.contains("data"), core_event) << name;
    if (!core_event) {
      EXPECT_EQ(e["error"], "no descriptor");
    }
  }
}


// Argument conventions: attached values, --opt=value, "--", per-command help,
// developer options kept out of the help, and the pointer to the command's help.
TEST_F(Svtrace, ArgumentConventions) {
  struct convention {
    std::vector<std::string> args;
    int code;
    std::string in_out, in_err;
  };
  const std::string out = path("o.svt");
  const convention cases[] = {
      {{"generate", "-n10", "-o" + out}, 0, "", ""},
      {{"generate", "--events=10", "--output=" + out, "--seed=5"}, 0, "", ""},
      {{"help", "dump"}, 0, "usage: svtrace dump", ""},
      {{"dump", "-h"}, 0, "--from TIME", ""},
      {{"stats", "--help"}, 0, "--name GLOB", ""},
      {{"export", "--help"}, 0, "--to TIME", ""},
      {{"dump", "--bogus", out}, 1, "", "Try 'svtrace help dump'"},
      {{"stats", "--from"}, 1, "", "option --from needs a value"},
      {{"generate", "-o"}, 1, "", "option -o needs a value"},
      {{"help", "frobnicate"}, 1, "", "no command 'frobnicate'"},
      {{"dump", "--from", "2s", "--to", "1s", out}, 1, "", "empty time window"},
      {{"dump", "--from", "1000", "--to", "999", out}, 1, "", "empty time window"},
      {{"dump", "--to", "+5", out}, 1, "", "--to takes raw ticks"},
      {{"dump", "--from", "+5ms", out}, 1, "", "--from takes raw ticks"},
      {{"dump", "--from", "1.5days", out}, 1, "", "not '1.5days'"},
  };
  for (const auto& c : cases) {
    const result r = run(c.args);
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(r.code, c.code) << shown << r.err;
    EXPECT_NE(r.out.find(c.in_out), std::string::npos) << shown << r.out;
    EXPECT_NE(r.err.find(c.in_err), std::string::npos) << shown << r.err;
  }
  EXPECT_EQ(run({"dump", "--help"}).out.find("baseline"), std::string::npos);
  EXPECT_EQ(run({"dump", "--baseline-printer", "--", out}).code, 0);
  EXPECT_EQ(run({"dump", "--", out}).lines().size(), 10u);
  // Help that cannot be written is a failure.
  const std::string help = std::string("'") + SVTRACE_EXE + "' dump --help >/dev/full 2>/dev/null";
  EXPECT_EQ(WEXITSTATUS(std::system(help.c_str())), 1);
  // With standard output closed, help and a dump to it fail instead of vanishing.
  for (const std::string& closed : std::vector<std::string>{" dump --help >&-", " --help >&-", " dump " + out + " >&-"})
    EXPECT_EQ(WEXITSTATUS(std::system((std::string("'") + SVTRACE_EXE + "'" + closed + " 2>/dev/null").c_str())), 1)
        << closed;
  const std::string version = std::string("'") + SVTRACE_EXE + "' --version";
  EXPECT_EQ(WEXITSTATUS(std::system((version + " >/dev/null").c_str())), 0);
}

// The same selection options on dump, stats and export, checked against a
// selection made here from the full dump.
TEST_F(Svtrace, FiltersSelectTheSameEventsInEveryCommand) {
  const std::string trace = generate(2000);
  const auto all = parse_lines(run({"dump", trace}));
  const uint64_t t0 = all.front()["ts"].get<uint64_t>();
  struct selection {
    std::vector<std::string> args;
    std::function<bool(const json&)> expect;
  };
  const auto ts = [](const json& e) { return e["ts"].get<uint64_t>(); };
  const auto named = [](const json& e, const std::string& prefix) {
    return e["name"].is_string() && e["name"].get<std::string>().rfind(prefix, 0) == 0;
  };
  const std::string mid = std::to_string(ts(all[all.size() / 2]));
  const selection cases[] = {
      {{"--name", "/pipeline/*"}, [&](const json& e) { return named(e, "/pipeline/"); }},
      {{"--name", "/pipeline/*", "--exclude", "*failed"},
       [&](const json& e) {
         const std::string n = e["name"];
         return named(e, "/pipeline/") && n.substr(n.size() - 6) != "failed";
       }},
      {{"--from", mid}, [&](const json& e) { return ts(e) >= std::stoull(mid); }},
      {{"--to=" + mid}, [&](const json& e) { return ts(e) <= std::stoull(mid); }},
      {{"--from", "10ms", "--to", "+2.5ms"},
       [&](const json& e) { return ts(e) >= t0 + 10000000 && ts(e) <= t0 + 12500000; }},
      {{"--from", "0.01s", "--to", "12500us"},
       [&](const json& e) { return ts(e) >= t0 + 10000000 && ts(e) <= t0 + 12500000; }},
      {{"--to", "+1ns"}, [&](const json& e) { return ts(e) <= t0 + 1; }},
  };
  for (const auto& c : cases) {
    std::vector<json> expected;
    std::map<std::string, uint64_t> counts;
    for (const auto& e : all)
      if (c.expect(e)) {
        expected.push_back(e);
        ++counts[e["name"].dump()];
      }
    EXPECT_FALSE(expected.empty()) << c.args[0];
    EXPECT_LT(expected.size(), all.size()) << c.args[0];
    std::vector<std::string> args = {"dump", trace};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const result dumped = run(args);
    ASSERT_EQ(dumped.code, 0) << c.args[0] << dumped.err;
    EXPECT_EQ(parse_lines(dumped), expected) << c.args[0];
    args[0] = "stats";
    args.push_back("--json");
    const json stats = json::parse(run(args).out);
    EXPECT_EQ(stats["total"]["count"], expected.size()) << c.args[0];
    for (const auto& row : stats["events"]) EXPECT_EQ(row["count"], counts[row["name"].dump()]);
    args[0] = "export";
    args.back() = "--chrome";
    args.insert(args.end(), {"--args", "full"});
    const json exported = json::parse(run(args).out);
    std::map<std::string, int> selected;
    for (const auto& e : expected) ++selected[e["name"].dump() + " " + e["data"].dump()];
    int shown = 0, shown_selected = 0;
    for (const auto& [record, n] : svt::testing::records_in(exported)) {
      shown += n;
      if (const auto it = selected.find(record); it != selected.end()) shown_selected += std::min(n, it->second);
    }
    // Every selected record is shown; nothing outside the selection is.
    EXPECT_EQ(static_cast<std::size_t>(shown_selected), expected.size()) << c.args[0];
    for (const auto& [record, n] : svt::testing::records_in(exported))
      EXPECT_TRUE(selected.count(record)) << c.args[0] << ": " << record;
    EXPECT_GE(static_cast<std::size_t>(shown), expected.size());
  }
  // A name without a wildcard that matches nothing gets a hint, not silence.
  const result hint = run({"dump", "--name", "pipeline", trace});
  EXPECT_EQ(hint.code, 0);
  EXPECT_EQ(hint.out, "");
  EXPECT_NE(hint.err.find("--name '/pipeline/*'"), std::string::npos) << hint.err;
}


// Standard input, pipes and process substitution read as a stream give the
// same output as the file, in both forms.
TEST_F(Svtrace, StreamsGiveTheSameOutputAsFiles) {
  const std::string trace = generate(3000);
  ASSERT_EQ(run({"convert", trace, "-o", path("t.jsonl")}).code, 0);
  const std::string exe = quote(SVTRACE_EXE);
  for (const std::string& file : {trace, path("t.jsonl")}) {
    const std::string expected = run({"dump", file}).out;
    const std::string commands[] = {
        "cat " + quote(file) + " | " + exe + " dump -",
        exe + " dump - < " + quote(file),
        "bash -c '" + std::string(SVTRACE_EXE) + " dump <(cat \"$0\")' " + quote(file),
    };
    for (const std::string& command : commands) {
      const int status = std::system((command + " >" + quote(path("piped")) + " 2>" + quote(path("err"))).c_str());
      EXPECT_EQ(WEXITSTATUS(status), 0) << command << slurp(path("err"));
      EXPECT_EQ(slurp(path("piped")), expected) << command;
    }
    const std::string stats = exe + " stats --json - < " + quote(file) + " > " + quote(path("s"));
    ASSERT_EQ(WEXITSTATUS(std::system(stats.c_str())), 0);
    EXPECT_EQ(json::parse(slurp(path("s")))["total"], json::parse(run({"stats", "--json", file}).out)["total"]);
  }
}

// Outputs: never onto the trace being read (through any link), the first
// failed write ends the run with one message, and a closed stderr never
// sends messages into the output file.
TEST_F(Svtrace, OutputsNeverDamageTheInputAndStopAtTheFirstFailedWrite) {
  const std::string trace = generate(500);
  const std::string original = slurp(trace);
  ASSERT_EQ(std::system(("ln " + quote(trace) + " " + quote(path("hard.svt")) + " && ln -s " + quote(trace) +
                         " " + quote(path("soft.svt"))).c_str()), 0);
  const std::vector<std::vector<std::string>> onto_input = {
      {"dump", trace, "-o", trace},
      {"dump", trace, "-o", path("hard.svt")},
      {"dump", path("soft.svt"), "-o", trace},
      {"export", "--chrome", trace, "-o", path("soft.svt")},
      {"stats", trace, "-o", trace},
      {"convert", trace, "--to", "binary", "-o", path("hard.svt")},
  };
  for (const auto& args : onto_input) {
    const result r = run(args);
    EXPECT_EQ(r.code, 1) << args[0] << r.err;
    EXPECT_NE(r.err.find("it is the trace being read"), std::string::npos) << r.err;
    EXPECT_EQ(slurp(trace), original) << args[0];
  }
  const std::string exe = quote(SVTRACE_EXE);
  const std::string big = generate(200000, "big.svt");
  struct failing {
    std::string command;
    std::string message;
  };
  const failing writes[] = {
      {exe + " dump " + quote(big) + " -o /dev/full", "cannot write /dev/full"},
      {exe + " export --chrome " + quote(big) + " -o /dev/full", "cannot write /dev/full"},
      {"trap '' PIPE; " + exe + " dump " + quote(big) + " | head -c 1 >/dev/null", "cannot write standard output"},
  };
  for (const failing& w : writes) {
    const std::string command = "bash -c " + quote(w.command + "; exit ${PIPESTATUS[0]}") + " 2>" + quote(path("err"));
    const int status = std::system(command.c_str());
    const std::string err = slurp(path("err"));
    EXPECT_EQ(WEXITSTATUS(status), 1) << w.command << err;
    // Said once, on the last line: nothing is written or warned after the
    // first failed write (a warning about the trace may come before it).
    const std::size_t at = err.find(w.message);
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(w.message, at + 1), std::string::npos) << err;
    EXPECT_EQ(err.find('\n', at), err.size() - 1) << err;
  }
  // With stderr closed the fault message goes nowhere, not into the output.
  spit(path("cut.svt"), original.substr(0, original.size() - 3));
  const std::string closed = exe + " dump " + quote(path("cut.svt")) + " -o " + quote(path("out.jsonl")) + " 2>&-";
  EXPECT_EQ(WEXITSTATUS(std::system(closed.c_str())), 2);
  for (const auto& line : result{0, slurp(path("out.jsonl")), ""}.lines()) EXPECT_TRUE(json::accept(line)) << line;
}


// Every row of the stats table is whole for any valid name, the longest
// included, a name's control bytes reach the terminal escaped, and a name
// of multibyte characters is padded by the columns it takes, not its bytes.
TEST_F(Svtrace, StatsRowsAreWholeForEveryValidName) {
  const std::string names[] = {"/g/" + std::string(430, 'n'), "/g/" + std::string(4093, 'x'),
                               "/g/bell\a\x1b[2Jclear", "/g/caf\xc3\xa9\xe2\x82\xac"};
  svt::trace_writer w;
  uint32_t id = 1;
  for (const std::string& name : names) {
    w.assign(id, name);
    w.event(id, 100 + id, std::vector<uint8_t>{1, 2, 3});
    ++id;
  }
  spit(path("long.svt"), std::string(w.bytes().begin(), w.bytes().end()));
  const result r = run({"stats", path("long.svt")});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto lines = r.lines();
  ASSERT_EQ(lines.size(), 1u + 4u + 1u);  // heading, rows, total
  const auto columns = [](const std::string& line) {  // code points: one column each here
    return std::count_if(line.begin(), line.end(), [](char c) { return (c & 0xC0) != 0x80; });
  };
  for (const std::string& line : lines) {
    EXPECT_EQ(columns(line), columns(lines[0])) << line.substr(0, 80);  // the last column ends in one place
    std::istringstream cells(line);
    std::vector<std::string> words;
    for (std::string word; cells >> word;) words.push_back(word);
    ASSERT_EQ(words.size(), 7u) << line.substr(0, 200);
    for (const char c : line) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << line.substr(0, 80);
  }
  EXPECT_NE(r.out.find("/g/bell\\x07\\x1b[2Jclear"), std::string::npos);
  EXPECT_NE(r.out.find(names[1]), std::string::npos);
}

}  // namespace
