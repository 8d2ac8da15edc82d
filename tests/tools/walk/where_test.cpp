// --where predicates: a table of expressions run over a generated trace, each
// checked against the events a plain C++ test picks out of the same trace as
// `svtrace dump` prints it; expressions that must be refused, with the column
// they are refused at; events without records or names.
#include "tools/walk/where.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "tests/support/both_libraries.hpp"
#include "tools/host/host.hpp"
#include "tools/input/generate.hpp"
#include "tools/input/trace_file.hpp"
#include "tools/sql/schema.hpp"

namespace svt {
namespace {

using json = nlohmann::json;

using testing::both_libraries;

// Built once, on first use, from the shapes the two libraries sample. An empty result throws with
// the sampler's error text. If the initializer throws, the static stays uninitialized, so the next
// call tries again.
const std::vector<event_shape>& shapes() {
  static const std::vector<event_shape> s = [] {
    std::string error;
    auto v = sample_shapes(both_libraries(), error);
    if (v.empty()) throw std::runtime_error(error);
    return v;
  }();
  return s;
}

// Indexes of the events of `bytes` that `expression` lets through.
std::vector<std::size_t> filter(std::span<const uint8_t> bytes, const std::string& expression,
                                std::span<const event_shape> with_shapes = shapes()) {
  where_error error;
  // Passes no name selector, unlike the refusal test's last case, which limits the fields to
  // /pipeline/ types. A refused expression is reported as a test failure and yields no indexes, so
  // the caller's comparison fails as well.
  auto where = where_filter::compile(expression, with_shapes, nullptr, error);
  if (!where) {
    ADD_FAILURE() << describe_where_error(expression, error);
    return {};
  }
  // The sink is attached to every library so that their log lines land here during the walk.
  log_sink sink("test", true);
  for (trace_library* l : both_libraries()) sink.attach(*l);
  trace_walker walker(bytes, both_libraries(), sink);
  std::vector<std::size_t> hits;
  walk_event ev;
  // `n` counts every event the walker yields, matched or not. The indexes therefore line up with
  // the dumped lines, one per event. `record` is passed to matches as an out-parameter and is
  // released for every event, so a record decoded for a comparison never outlives its event.
  for (std::size_t n = 0; walker.next(ev); ++n) {
    void* record = nullptr;
    if (where->matches(walker, ev, record)) hits.push_back(n);
    walker.release(ev, record);
  }
  return hits;
}

// The dumped lines of a trace, by the real executable.
std::vector<json> dumped(const std::vector<uint8_t>& bytes) {
  const std::string dir = ::testing::TempDir();
  // The process id keeps two runs at once (ctest -j, two builds) apart.
  const std::string stem = dir + "where_test_" + std::to_string(::getpid());
  const std::string trace = stem + ".svt", out = stem + ".jsonl";
  std::ofstream(trace, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  const int status = std::system(
      ("'" + std::string(SVTRACE_EXE) + "' dump '" + trace + "' >'" + out + "'").c_str());
  // Counts only a normal exit with status 0. A signal or a nonzero exit fails the test but still
  // lets the caller read whatever lines were written.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::vector<json> lines;
  std::ifstream in(out);
  // Each output line must be one JSON object; a line that is not JSON makes parse throw.
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  return lines;
}

// A record value by its full path ("frames.count", "buffers.sizes[0]").
std::optional<json> at(const json& event, const std::string& path) {
  if (!event.contains("data")) return std::nullopt;
  const json* v = &event["data"];
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t end = path.find_first_of(".[", i);
    if (end == std::string::npos) end = path.size();
    // A segment that starts at '[' has no key; this lets "a[0][1]" index twice in a row.
    if (end > i) {
      const std::string key = path.substr(i, end - i);
      if (!v->is_object() || !v->contains(key)) return std::nullopt;
      v = &(*v)[key];
    }
    if (end < path.size() && path[end] == '[') {
      const std::size_t close = path.find(']', end);
      const std::size_t index = std::stoul(path.substr(end + 1, close - end - 1));
      if (!v->is_array() || index >= v->size()) return std::nullopt;
      v = &(*v)[index];
      end = close + 1;
    }
    i = end < path.size() && path[end] == '.' ? end + 1 : end;
  }
  return *v;
}

bool has_name(const json& e, const std::string& prefix) {
  // rfind at position 0 is a prefix test. A name that is not a string, as for an event whose id
  // was never assigned, never matches.
  return e["name"].is_string() && e["name"].get<std::string>().rfind(prefix, 0) == 0;
}

TEST(Where, AgreesWithTheDumpedRecordsOnATableOfExpressions) {
  trace_writer writer;
  generate_trace(writer, 3000, 3);
  // dumped and filter read the same bytes, so event i of the dump is event i of the walk.
  const std::vector<json> events = dumped(writer.bytes());
  ASSERT_EQ(events.size(), 3000u);
  // The timestamps of events 1500 and 2100 bound a window that excludes both ends of the trace.
  const uint64_t mid = events[1500]["ts"].get<uint64_t>(),
                 late = events[2100]["ts"].get<uint64_t>();

  using pick = std::function<bool(const json&)>;
  // A value compared when present; an event without it never matches.
  const auto num = [](const json& e, const std::string& path,
                      const std::function<bool(double)>& test) {
    const auto v = at(e, path);
    // is_number keeps a value of the wrong kind from matching, just as a missing one does not.
    return v && v->is_number() && test(v->get<double>());
  };
  const auto module_index = [&](const json& e) {
    // The module index sits at the top level in one record shape and under "module" in the other.
    return at(e, "module_index") ? at(e, "module_index") : at(e, "module.module_index");
  };
  const std::vector<std::pair<std::string, pick>> cases = {
      {"frames.count > 2",
       [&](const json& e) { return num(e, "frames.count", [](double v) { return v > 2; }); }},
      {"module_index == 3 && name ~ '/pipeline/*'",  // a key path left short reaches both record
                                                     // shapes
       [&](const json& e) {
         auto m = module_index(e);
         return has_name(e, "/pipeline/") && m && *m == 3;
       }},
      {"sizes[0] >= 8192 && name ~ '/stream_sockets/send*'",
       [&](const json& e) {
         return has_name(e, "/stream_sockets/send") &&
                num(e, "buffers.sizes[0]", [](double v) { return v >= 8192; });
       }},
      {"sizes > 16000",  // any element of the array
       [&](const json& e) {
         auto s = at(e, "buffers.sizes");
         // Any element over 16000 counts; an absent array matches nothing.
         return s && std::any_of(s->begin(), s->end(),
                                 [](const json& v) { return v.get<double>() > 16000; });
       }},
      {"!(stream_index == 0)",  // negation keeps events without the field out
       [&](const json& e) { return num(e, "stream_index", [](double v) { return v != 0; }); }},
      {"result < 0 || buffers.count == 4",
       [&](const json& e) {
         return num(e, "result", [](double v) { return v < 0; }) ||
                num(e, "buffers.count", [](double v) { return v == 4; });
       }},
      {"ts >= " + std::to_string(mid) + " && ts < " + std::to_string(late),
       [&](const json& e) {
         auto t = e["ts"].get<uint64_t>();
         return t >= mid && t < late;
       }},
      {"name == '/tcp_network/sent' && first_bytes[0] > 0x80",
       [&](const json& e) {
         // 0x80 is 128, written here in decimal.
         return e["name"] == "/tcp_network/sent" &&
                num(e, "message.first_bytes[0]", [](double v) { return v > 128; });
       }},
      {"timestamp.stream_time_s > 1.03 && timestamp.stream_time_s <= 1.1e0",
       [&](const json& e) {
         return num(e, "timestamp.stream_time_s", [](double v) { return v > 1.03 && v <= 1.1; });
       }},
      {"delta_bytes < -10000",
       [&](const json& e) { return num(e, "delta_bytes", [](double v) { return v < -10000; }); }},
      {"name !~ '/pipeline/*' && !(name ~ '/stream_*') && name != '/media_track/frame_produced'",
       [&](const json& e) {
         return !has_name(e, "/pipeline/") && !has_name(e, "/stream_") &&
                e["name"] != "/media_track/frame_produced";
       }},
      {"is_keyframe",
       [&](const json& e) { return num(e, "is_keyframe", [](double v) { return v != 0; }); }},
      {"consumed_frames.count > unconsumed_frames.count",
       [&](const json& e) {
         auto a = at(e, "consumed_frames.count"), b = at(e, "unconsumed_frames.count");
         return a && b && a->get<int>() > b->get<int>();
       }},
      {"data.presented_frame_index == -1 || need_more_frames && decoded_frames_count > 3",
       [&](const json& e) {
         return num(e, "presented_frame_index", [](double v) { return v == -1; }) ||
                (num(e, "need_more_frames", [](double v) { return v != 0; }) &&
                 num(e, "decoded_frames_count", [](double v) { return v > 3; }));
       }},
      {"packet_id == 0x10 || packet_id == 17",
       [&](const json& e) {
         return num(e, "packet_id", [](double v) { return v == 16 || v == 17; });
       }},
      {"!(payload_size > 1000 && stream_index == 1)",  // false && unknown is false, so its negation
                                                       // is true
       [&](const json& e) {
         // A missing stream_index leaves the whole condition unknown, so it never matches. With
         // stream_index present but payload_size missing, stream 1 gives unknown and stays out.
         // Any other stream gives false && unknown, which is false, and its negation is true.
         const auto size = at(e, "payload_size"), stream = at(e, "stream_index");
         if (!stream) return false;
         if (!size) return *stream != 1;
         return !(*size > 1000 && *stream == 1);
       }},
      {"1", [](const json&) { return true; }},
      {"0 || frames.count < 0", [](const json&) { return false; }},
      {"!(id != 3)",
       [&](const json& e) {  // ids follow registration order: id 3 is the third type
         // generated_event_name counts from 0, so index 2 is the type registered third, the one
         // given id 3.
         return e["name"] == std::string(generated_event_name(2));
       }},
  };
  for (const auto& [expression, expected] : cases) {
    std::vector<std::size_t> want;
    for (std::size_t i = 0; i < events.size(); ++i)
      if (expected(events[i])) want.push_back(i);
    EXPECT_EQ(filter(writer.bytes(), expression), want) << expression;
    // A case that picks nothing, or everything, tells little: keep the table honest.
    if (expression != "1" && expression.rfind("0 ||", 0) != 0) {
      EXPECT_FALSE(want.empty()) << expression;
      EXPECT_LT(want.size(), events.size()) << expression;
    }
  }
}

// With only /pipeline/acquired_output sampled, module_index must still resolve for the other
// pipeline types from their first decoded record. The result must equal the one from the full
// sample.
TEST(Where, EventTypesMissingFromTheSampleGetTheirShapeFromTheirFirstRecord) {
  trace_writer writer;
  generate_trace(writer, 2000, 8);
  // Only the first pipeline type is known beforehand; the others are learnt on the way.
  std::vector<event_shape> few;
  for (const event_shape& s : shapes())
    if (s.event_name == "/pipeline/acquired_output") few.push_back(s);
  // The element type converts each string literal, so compile receives a std::string.
  for (const std::string expression : {"module_index == 2", "!(module_index != 1) && ts > 0"})
    EXPECT_EQ(filter(writer.bytes(), expression, few), filter(writer.bytes(), expression))
        << expression;
}

// The predicates and the SQL sink read values without paths: they must be
// the values, widths and order the full capture reads with paths.
TEST(Where, ValueCaptureReadsWhatTheFieldCaptureReads) {
  trace_writer writer;
  generate_trace(writer, 2000, 21);
  log_sink sink("test", true);
  for (trace_library* l : both_libraries()) sink.attach(*l);
  // The same trace feeds both captures so that their outputs can be compared field by field.
  trace_walker walker(writer.bytes(), both_libraries(), sink);
  value_capture values;
  field_capture fields;
  walk_event ev;
  std::size_t compared = 0;
  while (walker.next(ev)) {
    void* record = walker.decode(ev);
    // Every generated event is expected to decode; a null record stops the test.
    ASSERT_NE(record, nullptr);
    values.clear();
    fields.clear();
    // The same record is printed twice, once into each capture, so the i-th value and the i-th
    // field come from the same printf call.
    ev.descriptor->print(record, &values.printer());
    ev.descriptor->print(record, &fields.printer());
    walker.release(ev, record);
    ASSERT_TRUE(values.ok() && fields.ok()) << ev.name;
    ASSERT_EQ(values.values().size(), fields.fields().size()) << ev.name;
    for (std::size_t i = 0; i < values.values().size(); ++i) {
      // Type, width and the raw unsigned bits must agree; the field capture's path appears only in
      // the failure message.
      const field_value &a = values.values()[i], &b = fields.fields()[i].value;
      EXPECT_TRUE(a.type == b.type && a.bits == b.bits && a.u == b.u)
          << ev.name << " " << fields.fields()[i].path;
      ++compared;
    }
  }
  // Guards against a trace whose records yield almost no values, which would make the loop prove
  // little.
  EXPECT_GT(compared, 10000u);
  // Pieces that join literals and values, or use conversions records do not.
  const sv_event_printer& p = values.printer();
  values.clear();
  // "%%" is a literal percent sign, not a value, so three values result. %hhu turns 300 into
  // unsigned char: 300 - 256 = 44, with 8 bits. %hi keeps -2 signed; %lx reads 7 from an unsigned
  // long.
  p.write(p.user_data, "{\"a%%\": %hhu, \"b\": [%hi, %lx]}", 300, -2, 7ul);
  ASSERT_TRUE(values.ok());
  ASSERT_EQ(values.values().size(), 3u);
  EXPECT_EQ(values.values()[0].u, 44u);
  EXPECT_EQ(values.values()[0].bits, 8);
  EXPECT_EQ(values.values()[1].i, -2);
  EXPECT_EQ(values.values()[2].u, 7u);
  values.clear();
  // A string conversion has no numeric value to capture, so the capture reports failure instead of
  // recording it.
  p.write(p.user_data, "{\"s\": %s}", "text");
  EXPECT_FALSE(values.ok());
}

TEST(Where, EventsWithoutARecordOrANameMatchOnlyWhatTheyHave) {
  trace_writer w;
  w.event(9, 10, std::vector<uint8_t>{1, 2});  // 0: id never assigned
  w.assign(1, "/custom/thing");
  w.event(1, 11, std::vector<uint8_t>{0xff});  // 1: no descriptor
  w.assign(2, "/pipeline/acquired_input");
  w.event(2, 12, std::vector<uint8_t>(5, 0));   // 2: too short to decode
  w.event(2, 13, std::vector<uint8_t>(19, 1));  // 3: decodes, frames.count 257
  // Event 0 has neither a name nor a record, events 1 and 2 have a name but no record, and only
  // event 3 has both.
  const struct {
    const char* expression;
    std::vector<std::size_t> want;
  } cases[] = {
      {"ts >= 10", {0, 1, 2, 3}},
      {"name ~ '*'", {1, 2, 3}},
      {"!(name ~ '/pipeline/*')", {1}},
      {"!(frames.count > 1000)", {3}},
      {"frames.count == 257 || id == 9", {0, 3}},
      {"name == '/custom/thing' || frames.count > 0", {1, 3}},
      // A backslash takes the next byte as it is, for == and ~ alike.
      {"name == '/cust\\om/thing'", {1}},
      {"name ~ '/cust\\om/*'", {1}},
      {"name == \"/custom/th\\\"ing\"", {}},
      {"name ~ '/custom/\\*'", {}},  // an escaped star is a star, not a wildcard
  };
  for (const auto& c : cases) EXPECT_EQ(filter(w.bytes(), c.expression), c.want) << c.expression;
}

TEST(Where, RefusesExpressionsAtTheColumnOfTheFault) {
  const struct {
    std::string expression;
    // For "frames.count >" the column is 15, one past the last of its 14 characters, where a field
    // was expected.
    std::size_t column;  // 1-based
    const char* message;
  } cases[] = {
      {"frames.count >", 15, "expected a field"},
      {"(frames.count > 1", 1, "never closed"},
      {"frames.count > 1)", 17, "without a matching '('"},
      {"frames.count = 3", 14, "'=='"},
      {"frames.count > 1 & ts < 2", 18, "'&&'"},
      {"nosuch > 1", 1, "no selected event type has a field 'nosuch'"},
      {"ts > 0 && sizes[10] > 0", 11, "no selected event type"},
      {"count > 1", 1,
       "ambiguous in /pipeline/released_input: consumed_frames.count, unconsumed_frames.count"},
      {"name > 'x'", 6, "==, !=, ~ or !~"},
      {"frames.count ~ 'x'", 1, "matches the name only"},
      {"name ~ 5", 8, "quoted glob"},
      {"name == 5", 9, "quoted string"},
      {"name", 1, "not a condition"},
      {"ts == 'x'", 1, "does not compare with a string"},
      {"name ~ 'abc", 8, "never closed"},
      {"ts > 99999999999999999999", 6, "out of range"},
      {"ts > -9223372036854775809", 6, "out of range"},
      {"ts > 12ab", 8, "in a number"},
      {"ts > 1e999", 6, "out of range"},
      {"sizes[ > 1", 6, "index"},
      {"ts > 1 $", 8, "unexpected '$'"},
      {"ts > 1 \x01", 8, "unexpected byte 0x01"},
      {"", 1, "expected a field"},
      {std::string(65, '(') + "1" + std::string(65, ')'), 65, "nested too deeply"},
      {std::string(100, '!') + "1", 65, "nested too deeply"},
      {"h\xc3\xa9 > 1", 2, "unexpected byte"},  // columns count characters, not bytes
  };
  // Each case must be refused, and its description must carry both the message fragment and the
  // "(column N)" marker.
  for (const auto& c : cases) {
    where_error error;
    EXPECT_EQ(where_filter::compile(c.expression, shapes(), nullptr, error), nullptr)
        << c.expression;
    const std::string text = describe_where_error(c.expression, error);
    EXPECT_NE(text.find(c.message), std::string::npos) << c.expression << "\n" << text;
    EXPECT_NE(text.find("(column " + std::to_string(c.column) + ")"), std::string::npos)
        << c.expression << "\n"
        << text;
  }
  where_error error;
  // The selector limits the shapes to /pipeline/ types, none of which has sizes[0]. The caret line
  // is two spaces of indent plus 21, which puts the caret under column 22.
  where_filter::compile(
      "frames.count >= 1 && sizes[0] > 3", shapes(),
      [](std::string_view name) { return name.rfind("/pipeline/", 0) == 0; }, error);
  EXPECT_EQ(describe_where_error("frames.count >= 1 && sizes[0] > 3", error),
            "--where: no selected event type has a field 'sizes[0]' (column 22)\n"
            "  frames.count >= 1 && sizes[0] > 3\n"
            "                       ^");
  // A long expression is quoted around its fault, with the caret under it.
  const std::string long_one = "ts > 1 && " + std::string(3000, ' ') + "ts > $ && " + std::string(3000, ' ') + "ts > 2";
  // The comma operator compiles first and then hands the filled-in error to describe_where_error.
  // "ts > 1 && " is 10 characters, plus 3000 spaces and "ts > " makes 3015, so '$' sits at column
  // 3016.
  const std::string quoted = describe_where_error(
      long_one, (where_filter::compile(long_one, shapes(), nullptr, error), error));
  EXPECT_LT(quoted.size(), 400u) << quoted;
  EXPECT_NE(quoted.find("(column 3016)"), std::string::npos) << quoted;
  // The caret line's length fixes the caret's position; the character above it on the quoted line
  // must be the '$'.
  const auto line = quoted.find('\n') + 1, caret_line = quoted.find('\n', line) + 1;
  EXPECT_EQ(quoted[line + (quoted.size() - caret_line) - 1], '$') << quoted;
  // Long flat chains are no deeper than one level.
  std::string chain = "ts == 1";
  for (int i = 0; i < 20000; ++i) chain += i % 2 ? " || ts == 2" : " && id > 0";
  EXPECT_NE(where_filter::compile(chain, shapes(), nullptr, error), nullptr) << error.message;
}

// A warning comes only when the decimal literal carries more digits than the double keeps. 0.1,
// inexact in binary, is not warned, while 1.0000000000000001 and 123456789012345678.0 are.
TEST(Where, SaysWhenAFloatLiteralHasMoreDigitsThanItKeeps) {
  const struct {
    const char* expression;
    bool warned;
  } cases[] = {
      {"ts > 1.0000000000000001", true}, {"ts > 0.1", false},   {"ts > 2.5e3", false},
      {"ts > 2500.000", false},          {"ts > -0.0", false},  {"ts > 123456789012345678.0", true},
      {"ts > 1e-5", false},              {"ts > 17", false},
  };
  for (const auto& c : cases) {
    where_error error;
    const auto where = where_filter::compile(c.expression, shapes(), nullptr, error);
    ASSERT_NE(where, nullptr) << c.expression << ": " << error.message;
    EXPECT_EQ(!where->warnings().empty(), c.warned) << c.expression;
  }
}

}  // namespace
}  // namespace svt
