// Entity metrics on hand-made traces whose every figure is known: what the
// timeline table's rules mean per entity, the frame journey and its bound.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <tuple>

#include "tests/tools/views/trace_fixture.hpp"
#include "tools/input/generate.hpp"
#include "tools/input/trace_file.hpp"
#include "tools/support/value_names.hpp"
#include "tools/views/entity_metrics.hpp"

namespace svt {
namespace {

using testing::bytes;
using testing::frame;
using testing::module;
using testing::trace_builder;
using testing::walk_trace;

entity_metrics_result metrics_of(const std::vector<uint8_t>& trace, entity_metrics_options options = {}) {
  entity_metrics_builder builder(options);
  walk_trace(trace, [&](name_info& name, const walk_event& ev, const field_capture* f, const std::string&) {
    builder.add(name, ev, f, f ? "" : "decode failed");
  });
  builder.finish();
  return builder.take_result();
}

const entity_result& entity(const entity_metrics_result& r, std::string_view label) {
  for (const entity_result& e : r.entities)
    if (e.label == label) return e;
  ADD_FAILURE() << "no entity " << label;
  static const entity_result none;
  return none;
}

// The metric's single value; NaN (and a failure) when it is missing.
double value(const entity_result& e, std::string_view metric_name) {
  const metric* m = e.find(metric_name);
  if (m == nullptr || !m->value) {
    ADD_FAILURE() << e.label << ": no value for " << metric_name;
    return NAN;
  }
  return *m->value;
}

// A send on socket `socket` whose buffers asked for `asked` bytes.
bytes send(uint64_t socket, uint64_t asked, uint64_t moved, uint64_t error = 0) {
  bytes p;
  p.u64(socket).u64(0xabc).u32(1).u64(asked).u64(asked).zeros(72);
  return p.u64(moved).u64(error);
}
bytes fragment(uint8_t stream, uint32_t ts, uint16_t index, uint32_t size) {
  return bytes{}.u8(stream).u64(1).u32(ts).u16(index).u16(2).u32(size);
}
bytes stream_frames(uint32_t stream, uint32_t acquired) {
  return bytes{}.u32(stream).i64(0).i64(0).u32(acquired).u32(0);
}

const std::string p = "/pipeline/", s = "/stream_controller/", k = "/stream_sockets/";

TEST(EntityMetrics, ModulesSocketsAndLevelsFollowTheTable) {
  trace_builder t;
  for (uint64_t i = 0; i < 100; ++i) {  // output held for 1..100 ns
    t.at(1000 * i, p + "acquired_output", module(7, 1))
        .at(1000 * i + i + 1, p + "released_output", module(7, 1).u32(0));
  }
  t.at(100'000, p + "acquired_output", module(7, 1))
      .at(100'500, p + "undid_acquire_output", module(7, 1))
      .at(101'000, p + "acquire_output_failed", module(7, 1))
      .at(102'000, p + "acquire_output_failed", module(7, 1))
      .at(103'000, k + "send_gather", send(5, 100, 100))
      .at(104'000, k + "send_gather", send(5, 100, 40))       // short
      .at(105'000, k + "send_gather", send(5, 100, 0, 11))    // a failure, not a short transfer
      .at(106'000, s + "released_acquired_stream_frames", stream_frames(3, 0))
      .at(106'100, s + "released_acquired_stream_frames", stream_frames(3, 10))
      .at(106'400, s + "released_acquired_stream_frames", stream_frames(3, 0));
  const entity_metrics_result r = metrics_of(t.data());
  EXPECT_EQ(r.duration, 106'400u);

  const entity_result& m = entity(r, "module 1 of 0x7");
  EXPECT_EQ(m.kind, "module");
  const metric* held = m.find("output held");
  ASSERT_NE(held, nullptr);
  ASSERT_TRUE(held->quantiles);
  // The percentile of SQL's percentile(x, p): 1..100 and the undone 500.
  EXPECT_EQ(held->count, 101u);
  EXPECT_DOUBLE_EQ(held->quantiles->p50, 51);
  EXPECT_DOUBLE_EQ(held->quantiles->p90, 91);
  EXPECT_DOUBLE_EQ(held->quantiles->p99, 100);
  EXPECT_DOUBLE_EQ(held->quantiles->max, 500);
  EXPECT_EQ(held->direction, metric_direction::higher_is_worse);
  EXPECT_DOUBLE_EQ(value(m, "output held: undone"), 1 / (106'400 / 1e9));
  EXPECT_NEAR(value(m, "output held: released %"), 100.0 * 100 / 101, 1e-9);
  EXPECT_EQ(m.find("output held: undone")->direction, metric_direction::higher_is_worse);
  EXPECT_EQ(m.find("output held: released")->direction, metric_direction::lower_is_worse);
  EXPECT_EQ(value(m, "failures: acquire_output_failed"), 2);
  EXPECT_EQ(m.failures, 2u);

  const entity_result& sock = entity(r, "socket 5 (0xabc)");
  EXPECT_EQ(value(sock, "bytes sent"), 140);
  EXPECT_EQ(value(sock, "bytes sent: short"), 1);
  EXPECT_EQ(sock.find("bytes sent: short")->count, 2u);  // transfers that did not fail
  EXPECT_EQ(value(sock, "bytes sent: short %"), 50);
  EXPECT_EQ(value(sock, "failures: send_gather"), 1);

  // A level's mean weighs each value by how long it stood: 0 for 100 ns, 10 for 300.
  const entity_result& stream = entity(r, "stream 3");
  const metric* acquired = stream.find("frames acquired");
  ASSERT_NE(acquired, nullptr);
  EXPECT_DOUBLE_EQ(*acquired->value, 7.5);
  EXPECT_DOUBLE_EQ(acquired->quantiles->max, 10);
  EXPECT_EQ(acquired->count, 3u);
}

TEST(EntityMetrics, StreamsDeliverDropBufferAndChangeStatesByName) {
  trace_builder t;
  t.at(0, s + "stream_state_changed", bytes{}.u8(3).u32(0).u32(1));
  // Frames 10, 20, 30 reach the sink at 1000, 2000 and 5000; frame 40 is dropped.
  const uint64_t sink_at[] = {1000, 2000, 5000};
  for (uint32_t i = 0; i < 3; ++i) {
    const uint32_t ts = 10 * (i + 1);
    const uint64_t at = sink_at[i] - 100;
    if (i == 1) t.at(1500, s + "stream_state_changed", bytes{}.u8(3).u32(1).u32(2));
    t.at(at, s + "fragment_received", fragment(3, ts, 0, 1000))
        .at(at + 10, s + "fragment_received", fragment(3, ts, 1, 500))  // moves no step
        .at(at + 20, s + "frame_pushed_into_pipeline", frame(3, ts).u32(1500))
        .at(at + 50, s + "frame_consumed_from_pipeline", frame(3, ts))
        .at(sink_at[i], s + "frame_pushed_into_sink", frame(3, ts));
  }
  t.at(6000, s + "frame_pushed_into_pipeline", frame(3, 40).u32(10))
      .at(6010, s + "frame_consumed_from_pipeline", frame(3, 40))
      .at(6020, s + "frame_dropped_after_decode", frame(3, 40))
      .at(7000, s + "buffering_casting_no_decoded_frames", bytes{}.u32(3).u32(1).i64(77).i64(0))
      .at(7400, s + "buffering_casting_no_decoded_frames", bytes{}.u32(3).u32(2).i64(77).i64(0))
      .at(10'000, s + "stream_state_changed", bytes{}.u8(3).u32(2).u32(1));
  const value_names names =
      value_names::parse(R"({"/stream_controller/stream_state_changed.new_state": {"2": "playing"}})", "names.json");
  entity_metrics_options o;
  o.names = &names;
  const entity_metrics_result r = metrics_of(t.data(), o);
  const entity_result& e = entity(r, "stream 3");
  EXPECT_EQ(e.group, "stream_controller");

  EXPECT_EQ(e.find("frame decoded: into sink")->count, 3u);
  EXPECT_DOUBLE_EQ(value(e, "frame decoded: into sink"), 3 / 10e-6);
  EXPECT_EQ(value(e, "frame decoded: dropped %"), 25);
  const metric* gap = e.find("frame decoded: into sink gap");
  ASSERT_NE(gap, nullptr);
  EXPECT_EQ(*gap->value, 3000);
  EXPECT_EQ(gap->at, 2000u);
  EXPECT_EQ(value(e, "fragment bytes"), 4500);
  EXPECT_DOUBLE_EQ(value(e, "fragment bytes/s"), 4500 * 8 / 10e-6);

  // States: 1 (unnamed) from 0 to 1500 and again from 10000 (the end); playing between.
  EXPECT_EQ(value(e, "stream state: 1"), 1500);
  EXPECT_EQ(value(e, "stream state: playing"), 8500);
  EXPECT_EQ(value(e, "stream state: playing %"), 85);
  // One buffering window, from its first report to its last.
  EXPECT_EQ(value(e, "buffering"), 400);
  EXPECT_EQ(value(e, "buffering %"), 4);

  // The journey: the first fragment counts, not the second.
  ASSERT_TRUE(e.journey);
  EXPECT_EQ(e.journey->followed, 3u);
  EXPECT_EQ(e.journey->partial, 1u);  // frame 40 had no fragments
  EXPECT_EQ(e.journey->unfinished, 0u);
  const metric* first = e.find("journey: first fragment -> pushed into pipeline");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->count, 3u);
  EXPECT_EQ(first->quantiles->max, 20);
  EXPECT_EQ(e.find("journey: consumed -> dropped")->count, 1u);
  EXPECT_EQ(e.find("journey: total")->quantiles->max, 100);
  ASSERT_EQ(e.journey->slowest.size(), 3u);
  const journey_frame& slow = e.journey->slowest[0];  // all take 100: the earliest first
  EXPECT_EQ(slow.frame, "10");
  EXPECT_EQ(slow.begin, 900u);
  EXPECT_EQ(slow.outcome, "into sink");
  const std::vector<std::optional<uint64_t>> steps{0, 20, 50, std::nullopt, 100};
  EXPECT_EQ(slow.steps, steps);
  EXPECT_EQ(e.journey->steps.size(), steps.size());
}

// A failure is its entity's also when a span's end stands for the event;
// entities of one label in different groups stay apart.
TEST(EntityMetrics, FailuresOfSpanEndsAndGroupsStayApart) {
  const std::string f = "/stream_flow/";
  trace_builder t;
  t.at(0, f + "encode", bytes{}.u8(3).u32(100).u32(0).u32(200))
      .at(40, f + "on_encoder_frame", bytes{}.u8(3).u32(static_cast<uint32_t>(-5)).u32(200))
      .at(50, s + "frame_pushed_into_pipeline", frame(3, 9).u32(1));
  const entity_metrics_result r = metrics_of(t.data());
  const entity_result* flow = nullptr;
  const entity_result* controller = nullptr;
  for (const entity_result& e : r.entities) {
    if (e.label != "stream 3") continue;
    (e.group == "stream_flow" ? flow : controller) = &e;
  }
  ASSERT_NE(flow, nullptr);
  ASSERT_NE(controller, nullptr);
  EXPECT_EQ(flow->failures, 1u);
  EXPECT_EQ(value(*flow, "failures: on_encoder_frame"), 1);
  EXPECT_EQ(flow->find("encoding")->quantiles->max, 40);
  EXPECT_EQ(controller->failures, 0u);
  EXPECT_EQ(controller->find("encoding"), nullptr);
}

// Frames that never reach a last step are given up past the bound, oldest
// first, so memory stays bounded; later steps of a given-up frame start a
// partial journey.
TEST(EntityMetrics, JourneysInFlightAreBounded) {
  trace_builder t;
  for (uint32_t ts = 1; ts <= 10; ++ts) t.at(ts * 10, s + "frame_pushed_into_pipeline", frame(3, ts).u32(1));
  t.at(200, s + "frame_consumed_from_pipeline", frame(3, 1))
      .at(210, s + "frame_pushed_into_sink", frame(3, 1))
      .at(220, s + "frame_consumed_from_pipeline", frame(3, 10))
      .at(230, s + "frame_pushed_into_sink", frame(3, 10));
  entity_metrics_options o;
  o.max_frames_in_flight = 4;
  const entity_metrics_result r = metrics_of(t.data(), o);
  const entity_result& e = entity(r, "stream 3");
  ASSERT_TRUE(e.journey);
  EXPECT_EQ(e.journey->given_up, 6u + 1);  // 1..6 for 7..10, then 7 for frame 1's late consumption
  EXPECT_EQ(e.journey->partial, 2u);      // neither had its first fragment in the trace
  EXPECT_EQ(e.journey->unfinished, 2u);      // 8 and 9
  EXPECT_EQ(e.find("journey: pushed into pipeline -> consumed")->count, 1u);  // frame 10 only
}

// Without the samples kept, the quantiles come from a partial selection
// instead of a sort: every figure must be the sorted one's, bit for bit, for
// lists of every length the session makes (one sample, two, thousands).
TEST(EntityMetrics, QuantilesWithoutSamplesAreTheSortedOnes) {
  trace_writer w;
  generate_trace(w, 20000, 9);
  entity_metrics_options lean;
  lean.keep_samples = false;
  const entity_metrics_result kept = metrics_of(w.bytes()), bare = metrics_of(w.bytes(), lean);
  ASSERT_EQ(kept.entities.size(), bare.entities.size());
  std::size_t distributions = 0;
  for (std::size_t i = 0; i < kept.entities.size(); ++i) {
    const auto& a = kept.entities[i].metrics;
    const auto& b = bare.entities[i].metrics;
    ASSERT_EQ(a.size(), b.size()) << kept.entities[i].label;
    for (std::size_t k = 0; k < a.size(); ++k) {
      const std::string where = kept.entities[i].label + ": " + a[k].name;
      EXPECT_TRUE(b[k].samples.empty()) << where;
      EXPECT_EQ(a[k].count, b[k].count) << where;
      ASSERT_EQ(a[k].quantiles.has_value(), b[k].quantiles.has_value()) << where;
      if (!a[k].quantiles) continue;
      ++distributions;
      const metric_quantiles& x = *a[k].quantiles;
      const metric_quantiles& y = *b[k].quantiles;
      for (const auto& [name, u, v] : {std::tuple{"min", x.min, y.min}, {"p50", x.p50, y.p50}, {"p90", x.p90, y.p90},
                                       {"p99", x.p99, y.p99}, {"max", x.max, y.max}, {"mean", x.mean, y.mean}})
        EXPECT_EQ(std::bit_cast<uint64_t>(u), std::bit_cast<uint64_t>(v)) << where << " " << name;
    }
  }
  EXPECT_GT(distributions, 20u);
}

}  // namespace
}  // namespace svt
