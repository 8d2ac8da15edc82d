// The timeline mapping on hand-made traces: every kind of rule, pairs and
// the starts and ends that have no partner, overlapping and nested spans,
// time handling and bounds; and the trace-event rules on a generated trace.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <nlohmann/json.hpp>

#include "tests/tools/views/trace_event_check.hpp"
#include "tests/tools/views/trace_fixture.hpp"
#include "tools/host/host.hpp"
#include "tools/input/generate.hpp"
#include "tools/input/trace_file.hpp"
#include "tools/record/printer.hpp"
#include "tools/views/trace_event_writer.hpp"

namespace svt {
namespace {

using nlohmann::json;
using namespace svt::testing;

struct exported {
  std::string text;
  json doc;
  std::vector<std::string> warnings;
  std::map<uint64_t, std::string> threads;  // tid -> name

  std::vector<json> phase(const std::string& ph) const {
    std::vector<json> out;
    for (const auto& e : doc["traceEvents"])
      if (e["ph"] == ph) out.push_back(e);
    return out;
  }
  std::vector<json> named(const std::string& name) const {
    std::vector<json> out;
    for (const auto& e : doc["traceEvents"])
      if (e["ph"] != "M" && e["name"] == name) out.push_back(e);
    return out;
  }
  std::string thread_of(const json& e) const { return threads.at(e["tid"].get<uint64_t>()); }
};

exported run_export(const std::vector<uint8_t>& trace, chrome_options options = {}) {
  exported x;
  options.timeline.warn = [&](const std::string& w) { x.warnings.push_back(w); };
  output out;
  std::string error;
  // The process id keeps two runs at once (ctest -j, two builds) apart.
  const std::string path = ::testing::TempDir() + "timeline_test_" + std::to_string(::getpid()) + ".json";
  EXPECT_TRUE(out.open(path, error)) << error;
  {
    chrome_exporter exporter(out, options);
    walk_trace(trace, [&](name_info& name, const walk_event& ev, const field_capture* f, const std::string& text) {
      exporter.add(name, ev, f, text, f ? "" : "decode failed");
    });
    exporter.finish();
  }
  EXPECT_TRUE(out.commit(error)) << error;
  std::ifstream in(path);
  x.text.assign(std::istreambuf_iterator<char>(in), {});
  x.doc = json::parse(x.text);
  for (const auto& e : x.doc["traceEvents"])
    if (e["name"] == "thread_name") x.threads[e["tid"]] = e["args"]["name"];
  const auto problems = testing::check_trace_events(x.doc, x.text, {!options.absolute});
  for (const auto& p : problems) ADD_FAILURE() << p;
  return x;
}

const std::string kP = "/pipeline/", kS = "/stream_controller/";

TEST(Timeline, ModuleHoldsOutputsAndInputsFromAcquireToReleaseOrUndo) {
  trace_builder t;
  t.at(1000, kP + "acquired_output", module(0x55, 2))
      .at(3500, kP + "released_output", module(0x55, 2).u32(7))
      .at(4000, kP + "acquired_input", module(0x55, 2).u16(1).u32(10).u32(10))
      .at(4200, kP + "acquired_output", module(0x55, 2))
      .at(4700, kP + "undid_acquire_output", module(0x55, 2))
      .at(9000, kP + "released_input", module(0x55, 2).u16(1).u32(10).u32(10).u16(0).u32(0).u32(0))
      .at(9100, kP + "acquire_output_failed", module(0x55, 2));
  const exported x = run_export(t.data());
  const auto spans = x.phase("X");
  ASSERT_EQ(spans.size(), 3u);
  // Written when they end: output, output (undone), then the input around it.
  EXPECT_EQ(spans[0]["name"], "output held");
  EXPECT_EQ(spans[0]["ts"], 0);
  EXPECT_EQ(spans[0]["dur"], 2.5);
  EXPECT_EQ(spans[0]["args"]["end"]["event"], "/pipeline/released_output");
  EXPECT_EQ(spans[1]["args"]["end"]["event"], "/pipeline/undid_acquire_output");
  EXPECT_EQ(spans[1]["dur"], 0.5);
  EXPECT_EQ(spans[2]["name"], "input held");
  EXPECT_EQ(spans[2]["ts"], 3);
  EXPECT_EQ(spans[2]["dur"], 5);
  // Input and output held at once are on threads of their own within the module.
  EXPECT_EQ(x.thread_of(spans[0]), "module 2 of 0x55: output held");
  EXPECT_EQ(x.thread_of(spans[2]), "module 2 of 0x55: input held");
  EXPECT_EQ(spans[0]["args"]["begin"]["data"], json::parse(R"({"pipeline_ptr": 85, "module_index": 2})"));
  const auto failed = x.named("acquire_output_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(x.thread_of(failed[0]), "module 2 of 0x55");
  EXPECT_EQ(failed[0]["args"]["failure"], true);
  EXPECT_EQ(x.doc["otherData"]["events"], 7);
}

TEST(Timeline, StartsWithoutEndAndEndsWithoutStartBecomeInstantsThatSaySo) {
  trace_builder t;
  t.at(100, kP + "released_output", module(1, 0).u32(0))  // no start before it
      .at(200, kP + "acquired_output", module(1, 0))        // superseded by the next
      .at(300, kP + "acquired_output", module(1, 0))
      .at(400, kP + "released_output", module(1, 0).u32(0))
      .at(500, kP + "acquired_input", module(1, 0).u16(1).u32(1).u32(1));  // never released
  const exported x = run_export(t.data());
  ASSERT_EQ(x.phase("X").size(), 1u);
  EXPECT_EQ(x.phase("X")[0]["ts"], 0.2);
  struct expectation {
    const char* name;
    double ts;
    const char* unmatched;
    const char* reason;
    const char* record_key;
  } cases[] = {
      {"output held (no start)", 0, "end without a start", "no start before it in the trace", "end"},
      {"output held (no end)", 0.1, "start without an end", "started again before it ended", "begin"},
      {"input held (no end)", 0.4, "start without an end", "no end before the trace ended", "begin"},
  };
  for (const auto& c : cases) {
    const auto found = x.named(c.name);
    ASSERT_EQ(found.size(), 1u) << c.name;
    EXPECT_EQ(found[0]["ph"], "i") << c.name;
    EXPECT_EQ(found[0]["ts"], c.ts) << c.name;
    EXPECT_EQ(found[0]["args"]["unmatched"], c.unmatched) << c.name;
    EXPECT_EQ(found[0]["args"]["reason"], c.reason) << c.name;
    EXPECT_TRUE(found[0]["args"][c.record_key]["data"].is_object()) << c.name;
  }
  EXPECT_EQ(x.doc["otherData"]["starts_without_end"], 2);
  EXPECT_EQ(x.doc["otherData"]["ends_without_start"], 1);
}

TEST(Timeline, FramesInFlightAtOnceGetLanesAndChainFromPipelineToSink) {
  trace_builder t;
  // Frame 40 is pushed first and consumed last: frame 80's span lies inside it.
  t.at(0, kS + "frame_pushed_into_pipeline", frame(1, 40).u32(900))
      .at(10'000, kS + "frame_pushed_into_pipeline", frame(1, 80).u32(900))
      .at(20'000, kS + "frame_consumed_from_pipeline", frame(1, 80))
      .at(30'000, kS + "frame_consumed_from_pipeline", frame(1, 40))
      .at(35'000, kS + "frame_pushed_into_sink", frame(1, 40))
      .at(36'000, kS + "frame_dropped_after_decode", frame(1, 80))
      .at(37'000, kS + "frame_pushed_into_sink", frame(2, 40));  // other stream: no start
  const exported x = run_export(t.data());
  const auto in_pipeline = x.named("frame in pipeline");
  ASSERT_EQ(in_pipeline.size(), 2u);
  EXPECT_EQ(in_pipeline[0]["args"]["begin"]["data"]["timestamp"], 80);
  EXPECT_EQ(in_pipeline[0]["dur"], 10);
  EXPECT_EQ(in_pipeline[1]["args"]["begin"]["data"]["timestamp"], 40);
  EXPECT_EQ(in_pipeline[1]["dur"], 30);
  EXPECT_EQ(x.thread_of(in_pipeline[1]), "stream 1: frame in pipeline");
  EXPECT_EQ(x.thread_of(in_pipeline[0]), "stream 1: frame in pipeline #2");
  const auto decoded = x.named("frame decoded");
  ASSERT_EQ(decoded.size(), 2u);
  EXPECT_EQ(decoded[0]["args"]["end"]["event"], "/stream_controller/frame_pushed_into_sink");
  EXPECT_EQ(decoded[0]["dur"], 5);
  EXPECT_EQ(decoded[1]["args"]["end"]["event"], "/stream_controller/frame_dropped_after_decode");
  EXPECT_EQ(decoded[1]["dur"], 16);
  ASSERT_EQ(x.named("frame decoded (no start)").size(), 1u);
  EXPECT_EQ(x.thread_of(x.named("frame decoded (no start)")[0]), "stream 2");
}

TEST(Timeline, StatesLastFromOneChangeToTheNext) {
  trace_builder t;
  t.at(1000, kS + "state_changed", bytes{}.u32(0).u32(1))
      .at(2000, kS + "stream_state_changed", bytes{}.u8(3).u32(0).u32(2))
      .at(5000, kS + "state_changed", bytes{}.u32(1).u32(4))
      .at(6000, kS + "stream_state_changed", bytes{}.u8(3).u32(2).u32(1));
  const exported x = run_export(t.data());
  const auto spans = x.phase("X");
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0]["name"], "state 1");
  EXPECT_EQ(spans[0]["args"]["state"], 1);
  EXPECT_EQ(spans[0]["dur"], 4);
  EXPECT_EQ(x.thread_of(spans[0]), "controller: controller state");
  EXPECT_EQ(spans[1]["name"], "state 2");
  EXPECT_EQ(x.thread_of(spans[1]), "stream 3: stream state");
  // The state before the first change began before the trace; the last has no end.
  EXPECT_EQ(x.named("state 0 (no start)").size(), 2u);
  EXPECT_EQ(x.named("state 4 (no end)").size(), 1u);
  EXPECT_EQ(x.named("state 1 (no end)").size(), 1u);
}

TEST(Timeline, BufferingWindowsRunFromTheirFirstToTheirLastReport) {
  trace_builder t;
  t.at(1000, kS + "buffering_casting", buffering(0, 500))
      .at(2000, kS + "buffering_casting_no_decoded_frames", bytes{}.u32(0).u32(2).i64(500).i64(0))
      .at(4000, kS + "buffering_casting", buffering(0, 500))
      .at(9000, kS + "buffering_casting", buffering(0, 900));
  const exported x = run_export(t.data());
  const auto windows = x.named("buffering");
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0]["ts"], 0);
  EXPECT_EQ(windows[0]["dur"], 3);
  EXPECT_EQ(windows[0]["args"]["updates"], 3);
  EXPECT_EQ(windows[0]["args"]["last"]["event"], "/stream_controller/buffering_casting");
  EXPECT_EQ(windows[1]["dur"], 0);  // one report: closed at the trace's end
  EXPECT_EQ(windows[1]["args"]["updates"], 1);
  // Every report stays visible with its record, and its levels are counters.
  EXPECT_EQ(x.named("buffering_casting").size() + x.named("buffering_casting_no_decoded_frames").size(), 4u);
  const auto have = x.named("stream 0: buffered time");
  ASSERT_EQ(have.size(), 3u);
  EXPECT_EQ(have[0]["args"]["have_buffred_time"], 250);
}

TEST(Timeline, CountersCarryTotalsLevelsAndRates) {
  trace_builder t;
  t.at(0, "/stream_sockets/send_gather", transfer(5, 100))
      .at(10, "/stream_sockets/send_gather", transfer(5, 50, 11))
      .at(20, "/stream_sockets/recv_scatter", transfer(6, 70))
      .at(30, "/audio_encoder_opus/encoded", bytes{}.u32(1).u32(960).u32(20).u32(160))
      .at(40, "/audio_encoder_opus/encoded", bytes{}.u32(1).u32(960).u32(0).u32(160));
  const exported x = run_export(t.data());
  const auto sent = x.named("socket 5 (0xabc): bytes sent");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["args"]["bytes"], 100);
  EXPECT_EQ(sent[1]["args"]["bytes"], 150);
  EXPECT_EQ(x.named("socket 6 (0xabc): bytes received")[0]["args"]["bytes"], 70);
  // 160 bytes in 20 ms is 64 kbit/s; a zero duration gives no point.
  const auto rate = x.named("opus encoder: bitrate");
  ASSERT_EQ(rate.size(), 1u);
  EXPECT_DOUBLE_EQ(rate[0]["args"]["kbit_s"].get<double>(), 64);
  EXPECT_EQ(x.named("opus encoder: output bytes").size(), 2u);
  // Events drawn as counters keep an instant with their record; errors are failures.
  const auto gathers = x.named("send_gather");
  ASSERT_EQ(gathers.size(), 2u);
  EXPECT_FALSE(gathers[0]["args"].contains("failure"));
  EXPECT_EQ(gathers[1]["args"]["failure"], true);
  EXPECT_EQ(x.thread_of(gathers[0]), "socket 5 (0xabc)");
}

TEST(Timeline, TimesAreExactMicrosecondsSinceTheFirstEventAndNeverGoBack) {
  trace_builder t;
  t.at(1'000'000'123, kP + "acquired_output", module(1, 1))
      .at(1'000'000'000, kP + "acquire_output_failed", module(1, 1))  // earlier than the one before
      .at(1'000'004'124, kP + "released_output", module(1, 1).u32(0));
  {
    const exported x = run_export(t.data());
    const auto failed = x.named("acquire_output_failed")[0];
    EXPECT_EQ(failed["ts"], 0);
    EXPECT_EQ(failed["args"]["trace_ts"], 1'000'000'000);
    EXPECT_NE(x.text.find("\"dur\": 4.001,"), std::string::npos);
    EXPECT_EQ(x.doc["otherData"]["events_placed_later"], 1);
    EXPECT_EQ(x.doc["otherData"]["first_event_ts"], 1'000'000'123);
    // The unit leads the file, where viewers look for it.
    EXPECT_EQ(x.text.rfind("{\"displayTimeUnit\": \"ns\",\n\"traceEvents\": [\n", 0), 0u)
        << x.text.substr(0, 80);
  }
  {
    chrome_options o;
    o.absolute = true;
    const exported x = run_export(t.data(), o);
    EXPECT_NE(x.text.find("\"ts\": 1000000.123,"), std::string::npos);
  }
  {
    chrome_options o;
    o.ns_per_unit = 1'000'000'000;  // timestamps in seconds: no fraction, no overflow
    const exported x = run_export(t.data(), o);
    EXPECT_NE(x.text.find("\"dur\": 4001000000,"), std::string::npos);
    o.absolute = true;
    const exported a = run_export(t.data(), o);
    EXPECT_NE(a.text.find("\"ts\": 1000000123000000,"), std::string::npos);
  }
}

TEST(Timeline, OpenSpansAreBoundedAndTheOldestGivenUpWithAWarning) {
  trace_builder t;
  for (uint32_t i = 0; i < 5; ++i) t.at(1000 * i, kS + "frame_pushed_into_pipeline", frame(0, i).u32(1));
  t.at(9000, kS + "frame_consumed_from_pipeline", frame(0, 4));
  // Past either bound the span opened first is given up: 0 and 1 on the way,
  // 2 and 3 at the end, and 4 pairs.
  struct bound {
    std::size_t open_spans, lanes;
    const char* reason;
    std::size_t threads;  // "frame in pipeline" lanes
  } cases[] = {
      {3, 16, "too many spans open at once", 3},
      {100, 3, "too many spans of its kind open at once", 3},
  };
  for (const auto& c : cases) {
    chrome_options o;
    o.timeline.max_open_spans = c.open_spans;
    o.timeline.max_lanes = c.lanes;
    const exported x = run_export(t.data(), o);
    ASSERT_EQ(x.warnings.size(), 1u) << c.reason;
    const auto given_up = x.named("frame in pipeline (no end)");
    ASSERT_EQ(given_up.size(), 4u) << c.reason;
    EXPECT_EQ(given_up[0]["args"]["reason"], c.reason);
    EXPECT_EQ(given_up[0]["args"]["begin"]["data"]["timestamp"], 0);
    EXPECT_EQ(given_up[1]["args"]["begin"]["data"]["timestamp"], 1);
    EXPECT_EQ(given_up[2]["args"]["reason"], "no end before the trace ended");
    EXPECT_EQ(x.named("frame in pipeline").size(), 1u);
    EXPECT_EQ(x.doc["otherData"]["given_up_open_spans"], 2);
    std::size_t lanes = 0;
    for (const auto& [tid, name] : x.threads) lanes += name.find("frame in pipeline") != std::string::npos;
    EXPECT_EQ(lanes, c.threads) << c.reason;
  }
}

// Many spans open at once and ending in an order of their own: each end
// finds its own start, whatever became of the spans around it, and a span
// that ends leaves room that later ones take without changing which span is
// the oldest.
TEST(Timeline, ManyOpenSpansEachEndTheirOwnStartInAnyOrder) {
  // Stream s pushes frame k at push(s, k); frames end in a shuffled order,
  // the first half before a second round of pushes.
  constexpr uint32_t kStreams = 150, kFrames = 12;
  const auto push = [](uint32_t s, uint32_t k) { return uint64_t{1000} + 10 * (s * kFrames + k); };
  std::vector<std::pair<uint32_t, uint32_t>> order;
  for (uint32_t s = 0; s < kStreams; ++s)
    for (uint32_t k = 0; k < kFrames; ++k) order.push_back({s, k});
  std::vector<std::pair<uint32_t, uint32_t>> shuffled = order;
  for (std::size_t i = shuffled.size() - 1; i > 0; --i) std::swap(shuffled[i], shuffled[(i * 7919 + 13) % (i + 1)]);
  trace_builder t;
  for (const auto& [s, k] : order) t.at(push(s, k), kS + "frame_pushed_into_pipeline", frame(s, k).u32(1));
  uint64_t now = 100000;
  std::map<std::pair<std::string, uint64_t>, uint64_t> expected;  // (entity, frame) -> duration
  const auto consume = [&](uint32_t s, uint32_t k, uint64_t begin) {
    t.at(now, kS + "frame_consumed_from_pipeline", frame(s, k));
    expected[{"stream " + std::to_string(s), k}] = now - begin;
    now += 3;
  };
  const std::size_t half = shuffled.size() / 2;
  for (std::size_t i = 0; i < half; ++i) consume(shuffled[i].first, shuffled[i].second, push(shuffled[i].first, shuffled[i].second));
  // The ended frames are pushed again, later: their spans open anew.
  std::map<std::pair<uint32_t, uint32_t>, uint64_t> again;
  for (std::size_t i = 0; i < half; ++i) {
    again[shuffled[i]] = now;
    t.at(now, kS + "frame_pushed_into_pipeline", frame(shuffled[i].first, shuffled[i].second).u32(1));
    now += 3;
  }
  for (std::size_t i = shuffled.size(); i-- > 0;) {
    const auto& f = shuffled[i];
    consume(f.first, f.second, i < half ? again[f] : push(f.first, f.second));
  }

  struct ended : timeline_sink {
    std::map<std::pair<std::string, uint64_t>, uint64_t> in_pipeline;
    std::size_t complete = 0, other = 0;
    void process(uint32_t, std::string_view, uint32_t) override {}
    void thread(track_ref, std::string_view, uint32_t) override {}
    void instant(const instant_piece&) override {}
    void counter(const counter_piece&) override {}
    void span(const span_piece& p) override {
      if (p.kind != "frame in pipeline") return;
      if (p.status != span_status::complete || !p.key) {
        ++other;
        return;
      }
      ++complete;
      in_pipeline[{std::string(p.entity), p.key->u}] = p.end.ts - p.begin.ts;
    }
  } sink;
  timeline_options options;
  options.keep_records = false;
  timeline_mapper mapper(sink, options);
  std::size_t seq = 0;
  walk_trace(t.data(), [&](name_info& name, const walk_event& ev, const field_capture* f, const std::string&) {
    mapper.add(name, ev, f, {}, f ? "" : "decode failed", seq++);
  });
  mapper.finish();
  EXPECT_EQ(sink.other, 0u);
  EXPECT_EQ(sink.complete, kStreams * kFrames + half);
  // The second round's durations replaced the first's for the frames pushed twice.
  EXPECT_EQ(sink.in_pipeline, expected);
  EXPECT_EQ(mapper.counts().unmatched_ends, 0u);
}

// The oldest open span is the one that opened first, also when a later one
// took the room of a span that ended before it.
TEST(Timeline, TheOldestOpenSpanIsTheFirstOpenedAfterOthersEnded) {
  trace_builder t;
  t.at(0, kS + "frame_pushed_into_pipeline", frame(0, 1).u32(1))
      .at(10, kS + "frame_pushed_into_pipeline", frame(1, 2).u32(1))
      .at(20, kS + "frame_pushed_into_pipeline", frame(2, 3).u32(1))
      .at(30, kS + "frame_consumed_from_pipeline", frame(0, 1))   // ends the first; opens "frame decoded"
      .at(40, kS + "frame_pushed_into_pipeline", frame(3, 4).u32(1))
      .at(50, kS + "frame_pushed_into_pipeline", frame(4, 5).u32(1));
  chrome_options o;
  o.timeline.max_open_spans = 4;
  const exported x = run_export(t.data(), o);
  // At 50 the open spans are frames 2, 3 and 4 and the first one's decoding:
  // frame 2, opened at 10, is given up.
  const auto given_up = x.named("frame in pipeline (no end)");
  ASSERT_FALSE(given_up.empty());
  EXPECT_EQ(given_up[0]["args"]["reason"], "too many spans open at once");
  EXPECT_EQ(given_up[0]["args"]["begin"]["data"]["timestamp"], 2);
}

TEST(Timeline, EventsThatDoNotDecodeAreInstantsWithTheirBytes) {
  trace_builder t;
  t.at(0, kP + "acquired_output", bytes{}.u8(1)).unknown_id(5);
  const exported x = run_export(t.data());
  const auto instants = x.phase("i");
  ASSERT_EQ(instants.size(), 2u);
  EXPECT_EQ(instants[0]["args"]["hex"], "01");
  EXPECT_EQ(instants[0]["args"]["error"], "decode failed");
  EXPECT_EQ(x.thread_of(instants[0]), "events");
  EXPECT_EQ(instants[1]["name"], "(unknown id)");
  EXPECT_TRUE(instants[1]["args"]["event"].is_null());
  EXPECT_EQ(instants[1]["cat"], "unknown");
}

// Two exporters on one walk's names take turns at each name's slot: each must
// still apply its own entry (its rules, its process) to every name. The
// second starts one event late, so the two number the names differently.
TEST(Timeline, TwoMappersOnOneWalksNamesEachKeepTheirOwnEntries) {
  const auto events = [](trace_builder& t, bool with_first) {
    if (with_first) t.at(50, kP + "acquire_output_failed", module(7, 1));
    t.at(100, kP + "acquired_output", module(7, 1))
        .at(200, kP + "acquired_input", module(7, 1).u16(1).u32(10).u32(10))
        .at(300, kP + "released_output", module(7, 1).u32(0))
        .at(400, kS + "frame_consumed_from_pipeline", frame(1, 40))
        .at(500, kP + "acquired_output", module(7, 1));
  };
  trace_builder whole, late;
  events(whole, true);
  events(late, false);
  const std::string path = ::testing::TempDir() + "timeline_test_shared_";
  std::string texts[2];
  {
    output out[2];
    std::string error;
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(out[i].open(path + std::to_string(i), error)) << error;
    chrome_exporter first(out[0], {}), second(out[1], {});
    bool started = false;
    walk_trace(whole.data(), [&](name_info& name, const walk_event& ev, const field_capture* f,
                                 const std::string& text) {
      first.add(name, ev, f, text);
      if (started) second.add(name, ev, f, text);
      started = true;
    });
    first.finish();
    second.finish();
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(out[i].commit(error)) << error;
      std::ifstream in(path + std::to_string(i));
      texts[i].assign(std::istreambuf_iterator<char>(in), {});
    }
  }
  EXPECT_EQ(texts[0], run_export(whole.data()).text);
  EXPECT_EQ(texts[1], run_export(late.data()).text);
}

// Every piece a mapper hands out, as one line each, for comparing two mappers.
class piece_log final : public timeline_sink {
 public:
  std::string text;

  void process(uint32_t pid, std::string_view name, uint32_t sort) override {
    line("process", pid, name, sort);
  }
  void thread(track_ref t, std::string_view name, uint32_t sort) override {
    line("thread", t.pid, t.tid, name, sort);
  }
  void span(const span_piece& p) override {
    line("span", static_cast<int>(p.status), p.rule, p.closing, p.entity_index, value(p.key), p.title, p.entity,
         p.track.tid, p.begin.ts, p.begin.raw, p.end.ts, p.end.raw, p.updates, value(p.state), p.reason);
  }
  void instant(const instant_piece& p) override {
    line("instant", p.title, p.track.pid, p.track.tid, p.at.ts, p.failure, p.decode_error, p.entity_index);
  }
  void counter(const counter_piece& p) override {
    line("counter", p.rule, p.name, p.track.tid, p.at.ts, value(p.value), value(p.sample), value(p.asked),
         p.entity_index);
  }
  void event(const walk_event& ev, std::string_view group, bool decoded, bool failure) override {
    line("event", ev.timestamp, group, decoded, failure);
  }
  void step(const step_piece& p) override { line("step", p.rule, p.entity_index, p.at.ts, value(p.key)); }
  void failure(const failure_piece& p) override { line("failure", p.rule, p.entity_index, p.title, p.at.ts); }

 private:
  static std::string value(const std::optional<field_value>& v) {
    std::string out = v ? "" : "-";
    if (v) append_field_value(out, *v);
    return out;
  }
  template <class... T> void line(const T&... parts) {
    std::ostringstream out;
    ((out << parts << ' '), ...);
    text += out.str() + "\n";
  }
};

// Two readings of one record agree: keys, which fields are there, and the
// values of those that are (a reading leaves the others as they were).
bool same_reading(const rule_reading& a, const rule_reading& b) {
  const auto same = [](bool has, const field_value& x, const field_value& y) {
    return !has || (x.type == y.type && x.u == y.u);
  };
  return a.keyed == b.keyed && a.key_count == b.key_count && a.keys[0] == b.keys[0] && a.keys[1] == b.keys[1] &&
         a.has_field == b.has_field && a.has_other == b.has_other && a.has_asked == b.has_asked &&
         same(a.has_field, a.field, b.field) && same(a.has_other, a.other, b.other) &&
         same(a.has_asked, a.asked, b.asked);
}

// Where a rule's fields lay is kept per layout of its name's records: a
// record of another layout (fields in another order, one missing, one more)
// is looked at afresh, and every reading is what a reader with no hints finds.
TEST(Timeline, ReadingsFollowEachRecordsLayout) {
  const std::span<const timeline_rule> rules = timeline_rules_for("/stream_sockets/recv_scatter");
  ASSERT_FALSE(rules.empty());
  using layout = void (*)(const sv_event_printer&, unsigned);
  const layout layouts[] = {
      [](const sv_event_printer& p, unsigned v) {
        p.write(p.user_data, "{\"connection\": {\"socket\": %u, \"ptr\": %u}, \"transferred_bytes\": %u, \"error\": %u}",
                v, v + 1, v + 2, v % 2);
      },
      [](const sv_event_printer& p, unsigned v) {
        p.write(p.user_data, "{\"error\": %u, \"transferred_bytes\": %u, \"connection\": {\"socket\": %u, \"ptr\": %u}}",
                v % 2, v + 2, v, v + 1);
      },
      [](const sv_event_printer& p, unsigned v) {
        p.write(p.user_data, "{\"connection\": {\"socket\": %u}, \"transferred_bytes\": %u}", v, v + 2);
      },
      [](const sv_event_printer& p, unsigned v) {
        p.write(p.user_data, "{\"x\": %u, \"connection\": {\"socket\": %u, \"ptr\": %u}, \"transferred_bytes\": %u, \"error\": %u}",
                v + 9, v, v + 1, v + 2, v % 2);
      },
  };
  field_capture capture;
  timeline_readings::hint_book kept;
  for (unsigned round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < std::size(layouts); ++i) {
      capture.clear(&layouts);  // one type for all, as one descriptor's records would be
      layouts[i](capture.printer(), 10 * round + static_cast<unsigned>(i));
      // The first of a layout is read as text; later ones are the tree's.
      ASSERT_TRUE(capture.ok() && (round == 0 || capture.texts_last())) << i;
      std::vector<rule_reading> a(rules.size()), b(rules.size());
      timeline_readings::read(rules, capture, kept, a.data());
      timeline_readings::hint_book none;
      timeline_readings::read(rules, capture, none, b.data());
      for (std::size_t r = 0; r < rules.size(); ++r)
        EXPECT_TRUE(same_reading(a[r], b[r])) << "layout " << i << ", round " << round << ", rule " << r;
    }
  }
}

// What the rules read of each record may be taken ahead, where the events
// are decoded (report -j N): a mapper given those readings hands out the
// same pieces as one that reads the records itself, also when the reader's
// guesses of where fields lie come from another trace, and an event given
// no readings (or too few for its rules) is read by the mapper.
TEST(Timeline, ReadingsTakenAheadGiveTheSamePiecesAsTheRecords) {
  trace_writer w;
  generate_trace(w, 6000, 3);
  trace_builder odd;  // fewer fields than the rules read, and records that do not decode
  odd.at(10, kP + "acquired_output", bytes().u32(1))
      .at(20, kS + "frame_consumed_from_pipeline", bytes().u64(1))
      .at(30, kP + "acquired_output", module(0x55, 2))
      .at(40, kP + "released_output", module(0x55, 2).u32(7));
  trace_writer other;
  generate_trace(other, 3000, 9);
  for (const auto* trace : {&w.bytes(), &odd.data()}) {
    timeline_readings readings;
    walk_trace(other.bytes(), [&](name_info& name, const walk_event&, const field_capture* f, const std::string&) {
      readings.add(timeline_rules_for(name.text), f);
    });
    readings.clear();
    walk_trace(*trace, [&](name_info& name, const walk_event&, const field_capture* f, const std::string&) {
      readings.add(timeline_rules_for(name.text), f);
    });
    // Each reading is what a reader with no guesses at all finds: where
    // fields lay last, and in which layout, only spare a search.
    std::size_t at = 0;
    walk_trace(*trace, [&](name_info& name, const walk_event&, const field_capture* f, const std::string&) {
      const std::span<const rule_reading> kept = readings.of(at++);
      if (f == nullptr) return;
      const std::span<const timeline_rule> rules = timeline_rules_for(name.text);
      timeline_readings::hint_book none;
      std::vector<rule_reading> fresh(rules.size());
      timeline_readings::read(rules, *f, none, fresh.data());
      ASSERT_EQ(kept.size(), fresh.size()) << name.text;
      for (std::size_t r = 0; r < fresh.size(); ++r)
        EXPECT_TRUE(same_reading(kept[r], fresh[r])) << name.text << ", event " << at - 1 << ", rule " << r;
    });
    piece_log own, given;
    timeline_options options;
    options.keep_records = false;
    timeline_mapper reads(own, options), takes(given, options);
    std::size_t i = 0;
    walk_trace(*trace, [&](name_info& name, const walk_event& ev, const field_capture* f, const std::string&) {
      const std::string_view error = f ? "" : "decode failed";
      reads.add(name, ev, f, {}, error, i);
      // Every seventh event comes without its readings.
      takes.add(name, ev, f, {}, error, i, record_text::printed, i % 7 == 6 ? std::span<const rule_reading>{} : readings.of(i));
      ++i;
    });
    reads.finish();
    takes.finish();
    EXPECT_EQ(i, readings.events());
    EXPECT_GT(own.text.size(), 100u);
    EXPECT_EQ(given.text, own.text);
  }
}

// A generated trace of every event type keeps the trace-event rules (checked
// in run_export) and shows every record at least once.
TEST(Timeline, GeneratedTraceKeepsTheRulesAndEveryRecord) {
  trace_writer w;
  generate_trace(w, 6000, 3);
  const exported x = run_export(w.bytes());
  std::map<std::string, int> dumped;
  walk_trace(w.bytes(), [&](name_info&, const walk_event& ev, const field_capture*, const std::string& text) {
    ++dumped[json(ev.name).dump() + " " + json::parse(text).dump()];
  });
  const auto shown = testing::records_in(x.doc);
  for (const auto& [record, n] : dumped) {
    const auto it = shown.find(record);
    EXPECT_TRUE(it != shown.end() && it->second >= n) << record;
  }
  EXPECT_EQ(x.doc["otherData"]["events"], 6000);
  EXPECT_GT(x.phase("X").size(), 100u);
  EXPECT_GT(x.phase("C").size(), 1000u);
  std::set<std::string> processes;
  for (const auto& e : x.doc["traceEvents"])
    if (e["name"] == "process_name") processes.insert(e["args"]["name"]);
  EXPECT_EQ(processes.size(), 9u);
}


// Lean span args keep some leaves of a record: the kept leaves come out
// nested as the record nests them, each within the containers of its path,
// and nothing else, in the lean layout (no space after ':' and ',').
TEST(Timeline, KeptLeavesOfARecordNestAsTheRecordDoes) {
  const std::string record =
      "{\"module\": {\"pipeline_ptr\": 7, \"module_index\": 3}, \"sizes\": [10, 20], "
      "\"frames\": [{\"a\": 1, \"b\": 2.5}, {\"a\": null}], \"grid\": [[4, 5], [6]], \"empty\": {}, "
      "\"none\": [], \"last\": -9}";
  struct {
    const char* keep;  // a path prefix to keep; empty: all
    const char* nested;
  } cases[] = {
      {"", "{\"module\":{\"pipeline_ptr\":7,\"module_index\":3},\"sizes\":[10,20],"
           "\"frames\":[{\"a\":1,\"b\":2.5},{\"a\":null}],\"grid\":[[4,5],[6]],\"last\":-9}"},
      {"module.module", "{\"module\":{\"module_index\":3}}"},
      {"frames[1]", "{\"frames\":[{\"a\":null}]}"},
      {"grid[1]", "{\"grid\":[[6]]}"},
      {"sizes[1]", "{\"sizes\":[20]}"},
      {"nothing", "{}"},
  };
  for (const auto& c : cases) {
    std::string nested;
    const std::string_view prefix = c.keep;
    append_nested_record(nested, record, prefix.empty() ? std::function<bool(std::string_view, std::string_view)>()
                                                        : [&](std::string_view path, std::string_view) {
                                                            return path.substr(0, prefix.size()) == prefix;
                                                          });
    EXPECT_EQ(nested, c.nested) << c.keep;
    EXPECT_TRUE(json::accept(nested)) << nested;
  }
  // Text that is not a record gives the leaves before the fault, never more.
  for (const char* odd : {"", "{", "{\"a\": 1, \"b", "[1, 2", "{\"a\": {\"b\": [1, {\"c\": 2}}", "nonsense"}) {
    std::string nested;
    append_nested_record(nested, odd);
    EXPECT_TRUE(json::accept(nested)) << odd << " gave " << nested;
  }
}

// Lean args write instants' records compact: whitespace between tokens goes,
// text inside strings stays as it is, escaped quotes and backslashes included.
TEST(Timeline, CompactRecordsKeepEveryStringAsItIs) {
  const struct {
    const char* record;
    const char* compact;
  } cases[] = {
      {"{\"a\": 1, \"b\": [2, 3], \"c\": {}}", "{\"a\":1,\"b\":[2,3],\"c\":{}}"},
      {"{\"a, b\": \"x: y\", \"n\": null}", "{\"a, b\":\"x: y\",\"n\":null}"},
      {"{\"q\": \"say \\\"hi, there\\\"\", \"s\": \"back\\\\\", \"t\": 1}",
       "{\"q\":\"say \\\"hi, there\\\"\",\"s\":\"back\\\\\",\"t\":1}"},
      {" {\n\t\"a\" :\r\n [ 1 ,2 ] } ", "{\"a\":[1,2]}"},
      {"{\"cut\": \"no end", "{\"cut\":\"no end"},
      // Long runs, and quotes, escapes and spaces on either side of each
      // sixteenth character.
      {"{\"a_long_key_of_many_chars\": 12345678901234567890, \"text\": \"fifteen chars \\\"x, y\\\" "
       "and: more\\\\\", \"list\": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12]}",
       "{\"a_long_key_of_many_chars\":12345678901234567890,\"text\":\"fifteen chars \\\"x, y\\\" "
       "and: more\\\\\",\"list\":[1,2,3,4,5,6,7,8,9,10,11,12]}"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string out = "[";
    append_compact_json(out, c.record);
    EXPECT_EQ(out, std::string("[") + c.compact) << c.record;
    if (json::accept(c.record)) {
      EXPECT_EQ(json::parse(out.substr(1)), json::parse(c.record)) << c.record;
    }
  }
}

// Records as the library's printers write them: one event's record.
using print = std::function<void(const sv_event_printer&, unsigned)>;
using printed_events = std::vector<std::pair<std::string, print>>;

// The lean export of events (named, with the record each printer writes) at
// 1, 2, 3, ... us, or at `times` (ns) where given: with the fields as the
// walk captures them, or handed over (`adopting`), which always reads the
// texts; `form`: the texts handed over as printed, compact (as a capture
// renders them for lean args), or not at all, left to the mapper to render
// from the capture (as a walk on one thread leaves them).
std::string lean_export_of(const printed_events& events, bool adopting, const std::vector<uint64_t>& times = {},
                           record_text form = record_text::printed,
                           std::size_t max_entities = timeline_options{}.max_entities) {
  chrome_options options;
  options.lean_args = true;
  options.timeline.max_entities = max_entities;
  output out;
  std::string error;
  const std::string path = ::testing::TempDir() + "timeline_lean_" + std::to_string(::getpid()) + ".json";
  EXPECT_TRUE(out.open(path, error)) << error;
  {
    chrome_exporter exporter(out, options);
    testing::name_book names;
    std::vector<walk_event> walked(events.size());
    {
      field_capture capture, adopted;  // gone before finish(): spans still open hold their leaves
      format_table formats;
      text_block text;
      text.formats = &formats;
      for (std::size_t i = 0; i < events.size(); ++i) {
        const auto& [name, print] = events[i];
        capture.clear();
        text.clear();
        print(capture.printer(), static_cast<unsigned>(i));
        print(make_printer(text), static_cast<unsigned>(i));
        walked[i].timestamp = i < times.size() ? times[i] : 1000 * (i + 1);
        walked[i].name = name.c_str();
        if (adopting) adopted.adopt(capture.fields(), capture.ok());
        // As the walk hands records over: left to the mapper only where the
        // capture can render them.
        const record_text given = form == record_text::later && !capture.renders() ? record_text::printed : form;
        std::string data(text.view());
        if (given != record_text::printed) data.clear();
        if (given == record_text::compact) append_compact_json(data, text.view());
        exporter.add(names(name.c_str()), walked[i], adopting ? &adopted : &capture, data, {}, given);
      }
    }
    exporter.finish();
  }
  EXPECT_TRUE(out.commit(error)) << error;
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Past the entity bound, new entities share one "other" thread per kind,
// whose name spells none of them: their spans keep the keys that tell them
// apart, while a span on its entity's own thread leaves them to the name.
TEST(Timeline, LeanSpansOnASharedThreadKeepTheirKeys) {
  const auto w = [](const sv_event_printer& p, const char* format, auto... values) {
    p.write(p.user_data, format, values...);
  };
  const auto opening = [&](unsigned module) -> print {
    return [=](const sv_event_printer& p, unsigned) {
      w(p, "{\"pipeline_ptr\": "); w(p, "%llu", 0x55ull); w(p, ", \"module_index\": "); w(p, "%u", module);
      w(p, "}");
    };
  };
  const auto closing = [&](unsigned module) -> print {
    return [=](const sv_event_printer& p, unsigned) {
      w(p, "{\"module\": {\"pipeline_ptr\": "); w(p, "%llu", 0x55ull); w(p, ", \"module_index\": ");
      w(p, "%u", module); w(p, "}}");
    };
  };
  const std::string acquired = kP + "acquired_output", released = kP + "released_output";
  const printed_events events = {
      {acquired, opening(1)}, {released, closing(1)},  // the one entity under the bound
      {acquired, opening(2)}, {released, closing(2)},  // shares "other modules"
  };
  const json doc = json::parse(lean_export_of(events, false, {}, record_text::printed, 1));
  std::map<int, std::string> threads;
  std::vector<json> spans;
  for (const auto& e : doc["traceEvents"]) {
    if (e["ph"] == "M" && e["name"] == "thread_name") threads[e["tid"].get<int>()] = e["args"]["name"];
    if (e["ph"] == "X") spans.push_back(e);
  }
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(threads[spans[0]["tid"].get<int>()].rfind("module 1 of 0x55", 0), 0u);
  EXPECT_FALSE(spans[0]["args"].contains("begin")) << spans[0];
  EXPECT_EQ(threads[spans[1]["tid"].get<int>()].rfind("other modules", 0), 0u);
  EXPECT_EQ(spans[1]["args"]["begin"]["data"], json::parse(R"({"pipeline_ptr": 85, "module_index": 2})"));
}

// Lean span args take a span's leaves from its records' captured fields
// where the capture can tell them, and read the records' texts where it
// cannot (a record read as text, an escaped key, fields handed over from
// another thread): the bytes are the same either way, also for a span whose
// two records were captured differently or differ in layout, and for spans
// still open when their capture is gone.
TEST(Timeline, LeanArgsFromCapturedFieldsAreTheRecordsTextsOwn) {
  char heap_piece[32];  // outside read-only memory: the record is read as text
  std::snprintf(heap_piece, sizeof heap_piece, ", \"module_index\": ");
  const auto w = [](const sv_event_printer& p, const char* format, auto... values) {
    p.write(p.user_data, format, values...);
  };
  const print opening = [&](const sv_event_printer& p, unsigned) {
    w(p, "{\"pipeline_ptr\": "); w(p, "%llu", 0x55ull); w(p, ", \"module_index\": "); w(p, "%u", 2u); w(p, "}");
  };
  const print opening_as_text = [&](const sv_event_printer& p, unsigned) {
    w(p, "{\"pipeline_ptr\": "); w(p, "%llu", 0x55ull); w(p, heap_piece); w(p, "%u", 2u); w(p, "}");
  };
  const print opening_escaped = [&](const sv_event_printer& p, unsigned v) {
    w(p, "{\"pipeline_ptr\": "); w(p, "%llu", 0x55ull); w(p, ", \"module_index\": "); w(p, "%u", 2u);
    w(p, ", \"a\\\"b\": "); w(p, "%u", v); w(p, "}");
  };
  const print closing = [&](const sv_event_printer& p, unsigned v) {
    w(p, "{\"module\": {\"pipeline_ptr\": "); w(p, "%llu", 0x55ull); w(p, ", \"module_index\": "); w(p, "%u", 2u);
    w(p, "}, \"size\": "); w(p, "%u", v); w(p, "}");
  };
  const print closing_as_text = [&](const sv_event_printer& p, unsigned v) {
    w(p, "{\"module\": {\"pipeline_ptr\": "); w(p, "%llu", 0x55ull); w(p, heap_piece); w(p, "%u", 2u);
    w(p, "}, \"size\": "); w(p, "%u", v); w(p, "}");
  };
  const print buffering = [&](const sv_event_printer& p, unsigned v) {
    w(p, "{\"stream_index\": "); w(p, "%u", 1u); w(p, ", \"frozen_real_time\": "); w(p, "%u", v / 3);
    w(p, ", \"timestamp\": "); w(p, "%u", v); w(p, "}");
  };
  const std::string acquired = kP + "acquired_output", released = kP + "released_output",
                    casting = kS + "buffering_casting";
  const printed_events events = {
      {acquired, opening},         {released, closing},  // both told
      {acquired, opening_as_text}, {released, closing},  // the opening read back
      {acquired, opening},         {released, closing_as_text},
      {acquired, opening_escaped}, {released, closing},
      {casting, buffering},        {casting, buffering}, {casting, buffering}, {casting, buffering},
      {acquired, opening},  // still open at the end
  };
  // One run with the fields as the walk captures them, one with them handed
  // over (adopted), which always reads the texts, and one where the mapper
  // renders from the capture only what the pieces show.
  const std::string texts[3] = {lean_export_of(events, false), lean_export_of(events, true),
                                lean_export_of(events, false, {}, record_text::later)};
  EXPECT_EQ(texts[0], texts[1]);
  EXPECT_EQ(texts[0], texts[2]);
  const json doc = json::parse(texts[0]);
  std::vector<json> spans;
  for (const auto& e : doc["traceEvents"])
    if (e["ph"] == "X") spans.push_back(e);
  ASSERT_EQ(spans.size(), 6u);
  // The keys are what the thread's name spells ("module 2 of 0x55: output
  // held"), acquired_output the only event that opens an output hold: the
  // opening record is left out; the size, in the closing one only, is no
  // change, and the end names its event (released or undone), with no
  // "data" as none of its members is kept.
  for (const int i : {0, 1, 2, 3}) {
    EXPECT_EQ(spans[i]["args"], json::parse(R"({"end": {"event": "/pipeline/released_output"}})")) << i;
  }
  // A window of one report; then one of three, closed at the end, whose
  // first and last records differ in their timestamp. The stream's index is
  // in its thread's name; a buffering window has two events on either side.
  EXPECT_EQ(spans[4]["args"]["first"]["data"], json::parse(R"({"frozen_real_time": 2})"));
  EXPECT_EQ(spans[4]["args"]["last"], json::parse(R"({"event": "/stream_controller/buffering_casting"})"));
  EXPECT_EQ(spans[5]["args"]["first"]["data"], json::parse(R"({"frozen_real_time": 3, "timestamp": 9})"));
  EXPECT_EQ(spans[5]["args"]["last"]["data"], json::parse(R"({"timestamp": 11})"));
  EXPECT_EQ(spans[5]["args"]["last"]["event"], casting);
}

// Lean span args leave out an entity key only where the thread's name spells
// its value exactly: an unsigned integer, shown in decimal or hex. A signed
// or real key makes a label of its bits ("module 2 of 0xfffffffffffffffb"):
// the record keeps it.
TEST(Timeline, LeanSpansLeaveOutOnlyTheKeysTheirThreadSpellsExactly) {
  const auto w = [](const sv_event_printer& p, const char* format, auto... values) {
    p.write(p.user_data, format, values...);
  };
  const struct {
    const char* name;
    std::function<void(const sv_event_printer&)> pointer;  // prints the record's pipeline_ptr
    const char* begin;  // the span's opening record in lean args; empty: left out
  } cases[] = {
      {"unsigned", [&](const sv_event_printer& p) { w(p, "%llu", 85ull); }, ""},
      {"signed", [&](const sv_event_printer& p) { w(p, "%lld", -5ll); }, R"({"data": {"pipeline_ptr": -5}})"},
      {"real", [&](const sv_event_printer& p) { w(p, "%f", 2.5); }, R"({"data": {"pipeline_ptr": 2.5}})"},
  };
  printed_events events;
  for (const auto& c : cases) {
    // The module at the top (acquired) or nested (released).
    const auto module = [&w, &pointer = c.pointer](const char* open, const char* close) {
      return [&w, &pointer, open, close](const sv_event_printer& p, unsigned) {
        w(p, open);
        pointer(p);
        w(p, ", \"module_index\": ");
        w(p, "%u", 2u);
        w(p, close);
      };
    };
    events.emplace_back(kP + "acquired_output", module("{\"pipeline_ptr\": ", "}"));
    events.emplace_back(kP + "released_output", module("{\"module\": {\"pipeline_ptr\": ", "}}"));
  }
  const json doc = json::parse(lean_export_of(events, false));
  std::map<uint64_t, std::string> threads;
  std::vector<json> spans;
  for (const auto& e : doc["traceEvents"]) {
    if (e["name"] == "thread_name") threads[e["tid"]] = e["args"]["name"];
    if (e["ph"] == "X") spans.push_back(e);
  }
  ASSERT_EQ(spans.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const json& args = spans[i]["args"];
    EXPECT_TRUE(threads[spans[i]["tid"]].starts_with("module 2 of 0x")) << cases[i].name;
    if (*cases[i].begin == '\0') {
      EXPECT_FALSE(args.contains("begin")) << cases[i].name;
    } else {
      EXPECT_EQ(args["begin"], json::parse(cases[i].begin)) << cases[i].name;
    }
  }
}

// Lean args write an instant's record as its args, followed by the
// writer's own members ("failure", "trace_ts"); a record that holds a member
// of one of the writer's names (at any depth), or is empty, keeps "data"
// around it, so that no member of the args is taken for another. The same
// whether the record comes compact or spaced.
TEST(Timeline, LeanInstantsAreTheirRecordsUnlessAMemberHasTheWritersName) {
  const struct {
    const char* record;  // as the library prints it
    bool wrapped;
  } cases[] = {
      {"{\"a\": 1, \"b\": {\"c\": [2, 3]}}", false},
      {"{\"failure\": 0, \"x\": 1}", true},
      {"{\"x\": {\"trace_ts\": 5}}", true},
      {"{\"data\": [1]}", true},
      {"{\"list\": [{\"event\": \"e\"}]}", true},
      {"{}", true},
      // Names inside strings, and keys that only start or end like them.
      {"{\"s\": \"\\\"failure\\\": 1, data: 2\"}", false},
      {"{\"datax\": 1, \"events\": 2, \"my_data\": 3}", false},
      // Past the first sixteen characters, and in the last few.
      {"{\"a_key_long_enough_to_pass_sixteen\": 1, \"event\": 2}", true},
      {"{\"a_key_long_enough\": 1, \"b\": 1, \"x\": 1, \"y\": 1, \"data\": 2}", true},
      {"{\"a_key_long_enough\": 1, \"b\": 1, \"x\": 1, \"y\": 1, \"z\": \"dat\"}", false},
  };
  printed_events events;
  std::vector<uint64_t> times;
  for (const auto& c : cases) {
    const char* record = c.record;
    events.emplace_back(kP + "a_note", [record](const sv_event_printer& p, unsigned) { p.write(p.user_data, record); });
    times.push_back(1000 * (times.size() + 1));
  }
  // A failure, and an event placed later than it is (after a later one).
  const print module_record = [](const sv_event_printer& p, unsigned) {
    p.write(p.user_data, "{\"pipeline_ptr\": 85, \"module_index\": 2}");
  };
  events.emplace_back(kP + "acquire_output_failed", module_record);
  times.push_back(100'000);
  events.emplace_back(kP + "acquire_input_failed", module_record);
  times.push_back(90'000);
  for (const record_text form : {record_text::printed, record_text::compact, record_text::later}) {
    const int form_index = static_cast<int>(form);  // in the messages
    const std::string text = lean_export_of(events, false, times, form);
    const json doc = json::parse(text);
    std::vector<json> instants;
    for (const auto& e : doc["traceEvents"])
      if (e["ph"] == "i") instants.push_back(e["args"]);
    ASSERT_EQ(instants.size(), std::size(cases) + 2);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const json record = json::parse(cases[i].record);
      const json expected = cases[i].wrapped ? json{{"data", record}} : record;
      EXPECT_EQ(instants[i], expected) << cases[i].record << form_index;
    }
    const json module = json::parse(R"({"pipeline_ptr": 85, "module_index": 2})");
    json failed = module, late = module;
    failed["failure"] = true;
    late["failure"] = true;
    late["trace_ts"] = 90'000;
    EXPECT_EQ(instants[std::size(cases)], failed) << form_index;
    EXPECT_EQ(instants[std::size(cases) + 1], late) << form_index;
    // Written as the record's own text, the writer's members after it.
    EXPECT_NE(text.find("\"args\":{\"pipeline_ptr\":85,\"module_index\":2,\"failure\":true,\"trace_ts\":90000}}"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace svt
