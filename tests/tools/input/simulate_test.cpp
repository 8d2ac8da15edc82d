// The simulated session read back through the real libraries and the
// timeline mapping: the model's invariants on traces of every scenario
// (forward time, legal state transitions, one timestamp per frame from
// capture to sink, complete fragments, consistent socket buffers, spans that
// pair), the scenarios' episodes where docs/simulator.md puts them, and
// determinism by seed. Assertions are on properties, never on copied bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/tools/views/trace_fixture.hpp"
#include "tools/input/generate.hpp"
#include "tools/input/simulate.hpp"
#include "tools/views/timeline.hpp"

namespace svt {
namespace {

// Runs the simulator into a fresh trace_writer and returns its bytes, so each test can compare
// whole traces or walk them again.
std::vector<uint8_t> simulate(const simulation_options& o) {
  trace_writer w;
  simulate_trace(w, o);
  return w.bytes();
}

// Builds options for one scenario bounded by time alone, with max_events at 0; for example, 9
// seconds gives duration_ns = 9'000'000'000.
simulation_options scenario_for(scenario kind, uint64_t seconds, uint64_t seed = 1) {
  simulation_options o;
  o.kind = kind;
  o.max_events = 0;
  o.duration_ns = seconds * 1'000'000'000ull;
  o.seed = seed;
  return o;
}

// Reads a numeric field by path. A missing field adds a non-fatal failure and yields 0, so the
// walk goes on. A signed value comes back as its two's-complement bit pattern, which i() turns
// back into the signed number.
uint64_t u(const field_capture& c, std::string_view path) {
  const field* f = c.find(path);
  if (f == nullptr) {
    ADD_FAILURE() << "no field " << path;
    return 0;
  }
  return f->value.type == value_type::signed_integer ? static_cast<uint64_t>(f->value.i) : f->value.u;
}
// The inverse cast of u(). For example, a delta_bytes of -200 stored as a signed integer
// round-trips to -200.
int64_t i(const field_capture& c, std::string_view path) { return static_cast<int64_t>(u(c, path)); }

// Calls fn(event, fields) for every event through the real libraries; the
// fields are null when the event did not decode. Only the fields are printed
// (no record text): these traces are large for a debug build.
template <class Fn>
void walk_fields(const std::vector<uint8_t>& trace, Fn&& fn) {
  // Both libraries share one sink, so whatever either library logs while decoding ends up in the
  // same place.
  const auto libs = testing::both_libraries();
  log_sink sink("simulate_test", true);
  for (auto* l : libs) sink.attach(*l);
  trace_walker walker(trace, libs, sink);
  field_capture capture;
  walk_event ev;
  // Each event is decoded, printed into the capture, passed to fn, and released in that order. The
  // record is therefore still held while fn runs.
  while (walker.next(ev)) {
    void* record = walker.decode(ev);
    // Clearing before printing keeps an event that does not decode from showing the previous
    // event's fields.
    capture.clear();
    if (record != nullptr) ev.descriptor->print(record, &capture.printer());
    // A capture that reports not ok counts as undecoded, the same as a null record.
    fn(ev, record != nullptr && capture.ok() ? &capture : nullptr);
    walker.release(ev, record);
  }
  // The stream operator is evaluated only when the expectation fails, so error()->message is read
  // only when an error exists.
  EXPECT_FALSE(walker.error()) << walker.error()->message;
}

// Calls fn(timestamp, name, fields) for every event; every event must decode.
template <class Fn>
void for_each_event(const std::vector<uint8_t>& trace, Fn&& fn) {
  // Undecoded or unnamed events are reported with their offset and skipped, so fn only ever sees
  // complete fields.
  walk_fields(trace, [&](const walk_event& ev, const field_capture* f) {
    if (f == nullptr || ev.name == nullptr) {
      ADD_FAILURE() << "an event did not decode at offset " << ev.offset;
      return;
    }
    fn(ev.timestamp, std::string_view(ev.name), *f);
  });
}

// Each stream's pipeline is expected at this base plus stream × 0x1000, which lets a pipeline
// pointer be mapped back to its stream. For example, base + 0x2000 gives stream 2.
constexpr uint64_t kPipelineBase = 0x55d0'4e20'0000ull;

// The model's invariants, checked event by event.
class invariants {
 public:
  // Follows each frame, keyed by stream and media ms, from set to set: encoded, then fragments
  // assembled, then in the pipeline, then decoded, then pushed into the sink or dropped. Each step
  // erases the frame from the previous set, so a skipped or repeated step is reported.
  void add(uint64_t ts, std::string_view name, const field_capture& c) {
    // Equal timestamps pass; only a decrease is reported.
    if (ts < last_ts_) fault("time went back at " + std::to_string(ts));
    last_ts_ = ts;
    if (const auto it = types_.find(name); it != types_.end()) {
      ++it->second;
    } else {
      types_.emplace(name, 1);
    }
    // The last path component, used in messages. When the name has no '/', npos + 1 wraps to 0 and
    // the whole name is kept.
    const std::string_view n = name.substr(name.rfind('/') + 1);
    if (name == "/stream_controller/state_changed") {
      transition(controller_, u(c, "old_state"), u(c, "new_state"), kControllerMoves, "controller");
    } else if (name == "/stream_controller/stream_state_changed") {
      transition(streams_[u(c, "stream_index")], u(c, "old_state"), u(c, "new_state"), kStreamMoves, "stream");
    } else if (name == "/stream_flow/encode") {
      encoded_.insert({u(c, "stream_index"), u(c, "track_timestamp_ms")});
    } else if (name == "/stream_controller/fragment_received") {
      fragment(c);
    } else if (name == "/stream_controller/frame_pushed_into_pipeline") {
      const frame_id f{u(c, "stream_index"), u(c, "timestamp")};
      const auto it = assembled_.find(f);
      if (it == assembled_.end()) {
        fault("frame pushed into the pipeline without its fragments: " + describe(f));
      } else {
        // payload_size must equal the byte total that fragment() summed when the last fragment
        // arrived.
        if (it->second != u(c, "payload_size")) fault("frame size is not its fragments' sum: " + describe(f));
        assembled_.erase(it);
      }
      // erase returns 0 when the frame was never encoded or was already pushed once.
      if (!encoded_.erase(f)) fault("frame in the pipeline that was never encoded: " + describe(f));
      // Recovers the stream from the pointer. For example, a pointer of base + 0x1000 belongs to
      // stream 1, and any other stream_index is reported.
      if ((u(c, "pipeline_ptr") - kPipelineBase) / 0x1000 != f.stream) fault("frame in another stream's pipeline");
      in_pipeline_.insert(f);
    } else if (name.starts_with("/pipeline/released_output") || name.starts_with("/pipeline/acquired_input")) {
      // Module events name a frame differently. released_output carries the frame's timestamp, and
      // acquired_input carries the first timestamp of the frames it takes.
      const uint64_t stream = (u(c, "module.pipeline_ptr") - kPipelineBase) / 0x1000;
      const uint64_t m = name.ends_with("released_output") ? u(c, "timestamp") : u(c, "frames.first_timestamp");
      if (!in_pipeline_.count({stream, m})) fault(std::string(n) + " of a frame not in the pipeline: " + describe({stream, m}));
    } else if (name == "/stream_controller/frame_consumed_from_pipeline") {
      const frame_id f{u(c, "stream_index"), u(c, "timestamp")};
      // A frame leaves in_pipeline_ only here, so a consume of a frame that was never pushed, or a
      // second consume, is reported.
      if (!in_pipeline_.erase(f)) fault("frame consumed that was not in the pipeline: " + describe(f));
      decoded_.insert(f);
    } else if (name == "/stream_controller/frame_pushed_into_sink" ||
               name == "/stream_controller/frame_dropped_after_decode") {
      const frame_id f{u(c, "stream_index"), u(c, "timestamp")};
      if (!decoded_.erase(f)) fault(std::string(n) + " of a frame not decoded: " + describe(f));
    } else if (name == "/stream_sockets/recv_scatter" || name == "/stream_sockets/send_gather") {
      // The buffer sizes must add up to sum_bytes. A transfer may be short but never longer than
      // that sum, and an error must report 0 bytes.
      uint64_t sum = 0;
      for (uint64_t k = 0; k < u(c, "buffers.count"); ++k) sum += u(c, "buffers.sizes[" + std::to_string(k) + "]");
      if (sum != u(c, "buffers.sum_bytes")) fault(std::string(n) + ": sum_bytes is not the sizes' sum");
      if (u(c, "transferred_bytes") > sum) fault(std::string(n) + ": more transferred than the buffers ask");
      if (u(c, "error") != 0 && u(c, "transferred_bytes") != 0) fault(std::string(n) + ": bytes with an error");
    } else if (name == "/stream_sockets/nacl_send_buffer_push" || name == "/stream_sockets/nacl_send_buffer_pop") {
      send_buffer(name.ends_with("push"), c);
    }
  }

  // Reports the first ten stored faults one by one, then expects the total, which counts every
  // fault, to be zero.
  void finish_checks() const {
    for (const std::string& f : faults_) ADD_FAILURE() << f;
    EXPECT_EQ(count_, 0u) << "faults in all";
  }
  const std::map<std::string, uint64_t, std::less<>>& types() const { return types_; }

 private:
  // The defaulted <=> orders frame_ids for the sets and maps and gives the != used in fragment().
  struct frame_id {
    uint64_t stream, media_ms;
    auto operator<=>(const frame_id&) const = default;
  };
  // count is the number of fragments the packet declares, next is the index expected next, and
  // bytes is the running payload total.
  struct packet {
    frame_id frame;
    uint64_t count, next, bytes;
  };
  using moves = std::set<std::pair<uint64_t, uint64_t>>;
  // The only allowed (old, new) state pairs; both the controller and the streams start in state 0.
  // The controller may go from 3 back to 2, and a stream from 3 back to 1.
  inline static const moves kControllerMoves{{0, 1}, {1, 2}, {2, 3}, {3, 2}};
  inline static const moves kStreamMoves{{0, 1}, {1, 2}, {2, 3}, {3, 1}};

  static std::string describe(const frame_id& f) {
    return "stream " + std::to_string(f.stream) + " at " + std::to_string(f.media_ms) + " ms";
  }
  void fault(std::string what) {
    if (faults_.size() < 10) faults_.push_back(std::move(what));
    ++count_;
  }
  // Checks that the move leaves the tracked state and is a legal pair. The state is set to `to`
  // even after a fault, so one bad move is reported once and not for every event after it.
  void transition(uint64_t& state, uint64_t from, uint64_t to, const moves& legal, const char* who) {
    if (from != state) fault(std::string(who) + " left state " + std::to_string(from) + " while in " + std::to_string(state));
    if (!legal.count({from, to})) fault(std::string(who) + " moved " + std::to_string(from) + " -> " + std::to_string(to));
    state = to;
  }
  // Fragment 0 opens a packet. Each later fragment must carry the same frame and count and the
  // next index. After the last one, the byte total goes to assembled_; for example, 3 fragments of
  // 1200, 1200 and 500 bytes give 2900.
  void fragment(const field_capture& c) {
    const frame_id f{u(c, "stream_index"), u(c, "timestamp")};
    const uint64_t id = u(c, "packet_id"), index = u(c, "fragment_index"), count = u(c, "count_fragments");
    if (!encoded_.count(f)) fault("fragment of a frame never encoded: " + describe(f));
    if (index == 0) {
      if (packets_.count(id)) fault("packet " + std::to_string(id) + " started twice");
      // A duplicate fragment 0 is reported and then starts the packet again from scratch.
      packets_[id] = packet{f, count, 0, 0};
    }
    const auto it = packets_.find(id);
    if (it == packets_.end()) {
      fault("fragment " + std::to_string(index) + " of packet " + std::to_string(id) + " without fragment 0");
      return;
    }
    packet& p = it->second;
    if (p.frame != f || p.count != count || p.next != index)
      fault("packet " + std::to_string(id) + ": fragment " + std::to_string(index) + " out of order or of another frame");
    if (u(c, "payload_size") == 0 || u(c, "payload_size") > 1200) fault("fragment payload out of range");
    p.next = index + 1;
    p.bytes += u(c, "payload_size");
    if (p.next == p.count) {
      assembled_[p.frame] = p.bytes;
      packets_.erase(it);
    }
  }
  // Models each socket's send buffer as a ring. Its before state must equal the previous event's
  // after state. A push grows the size by a non-negative delta and keeps the start; a pop shrinks
  // the size by -delta and moves the start forward modulo capacity.
  void send_buffer(bool push, const field_capture& c) {
    const uint64_t socket = u(c, "connection.socket");
    const uint64_t start = u(c, "before.start_offset"), size = u(c, "before.size"), cap = u(c, "before.capacity");
    const uint64_t after_start = u(c, "after.start_offset"), after = u(c, "after.size");
    const int64_t delta = i(c, "delta_bytes");
    const std::string who = "send buffer of socket " + std::to_string(socket);
    // A socket's first event has no previous after state to compare with, so only the arithmetic
    // is checked.
    if (const auto it = buffers_.find(socket); it != buffers_.end() && it->second != std::pair{start, size})
      fault(who + ": before is not the previous after");
    // The sizes are compared as signed numbers so a negative pop delta adds correctly. For
    // example, size 500 with delta -200 must give an after size of 300.
    if (static_cast<int64_t>(after) != static_cast<int64_t>(size) + delta || (push ? delta < 0 : delta > 0))
      fault(who + ": after is not before + delta");
    if (after > cap || u(c, "after.capacity") != cap) fault(who + ": over capacity");
    // For example, with capacity 1000, start 900 and a pop of 200 bytes, the new start is (900 +
    // 200) % 1000 = 100.
    const uint64_t moved = push ? start : (start + static_cast<uint64_t>(-delta)) % cap;
    if (after_start != moved) fault(who + ": start offset");
    buffers_[socket] = {after_start, after};
  }

  uint64_t last_ts_ = 0;
  uint64_t controller_ = 0;
  // Per-stream state, created at 0 on the stream's first change by operator[].
  std::map<uint64_t, uint64_t> streams_;
  std::set<frame_id> encoded_, in_pipeline_, decoded_;
  std::map<frame_id, uint64_t> assembled_;
  std::map<uint64_t, packet> packets_;
  // socket -> (start offset, size) after that socket's last push or pop.
  std::map<uint64_t, std::pair<uint64_t, uint64_t>> buffers_;
  std::map<std::string, uint64_t, std::less<>> types_;
  // Holds at most ten messages; count_ counts every fault.
  std::vector<std::string> faults_;
  uint64_t count_ = 0;
};

// What the timeline mapping made of a trace.
struct pairing : timeline_sink {
  // entity is the rule's event and the span's entity joined, so spans of different rules never
  // share an entity.
  struct state_span {
    std::string entity;
    uint64_t begin, end;
  };
  // Tallies of span outcomes. windows and empty_windows count only complete spans of window rules.
  uint64_t complete = 0, no_end = 0, no_start = 0, windows = 0, empty_windows = 0;
  std::vector<uint64_t> no_end_at;
  std::vector<std::string> odd_no_start;
  std::vector<state_span> states;

  void process(uint32_t, std::string_view, uint32_t) override {}
  void thread(track_ref, std::string_view, uint32_t) override {}
  void instant(const instant_piece&) override {}
  void counter(const counter_piece&) override {}
  // Complete transition spans are kept for the overlap check in the default test. A window span
  // whose end is not after its begin counts as empty.
  void span(const span_piece& p) override {
    const bool transition = p.rule->action == rule_action::transition;
    switch (p.status) {
      case span_status::complete:
        ++complete;
        if (p.rule->action == rule_action::window) {
          ++windows;
          if (p.end.ts <= p.begin.ts) ++empty_windows;
        }
        if (transition) states.push_back({std::string(p.rule->event) + " " + std::string(p.entity), p.begin.ts, p.end.ts});
        break;
      case span_status::no_end:
        ++no_end;
        // A state without a later change is open at the end whenever it began.
        if (!transition) no_end_at.push_back(p.begin.ts);
        break;
      case span_status::no_start:
        ++no_start;
        // Only a first state change has nothing before it.
        if (!transition) odd_no_start.push_back(std::string(p.kind) + " of " + std::string(p.entity));
        break;
    }
  }
};

// The spans and counts of one mapping, plus the timestamps of the first and last events walked.
struct mapped {
  pairing spans;
  timeline_counts counts;
  uint64_t first = 0, last = 0;
};

// Feeds every walked event to the mapper, with the note "decode failed" when its fields are
// missing. When checks is given, only decoded, named events go to it. out.first takes the first
// event's timestamp because it is still 0 then.
void map_into(const std::vector<uint8_t>& trace, mapped& out, invariants* checks) {
  timeline_options options;
  options.keep_records = false;
  timeline_mapper mapper(out.spans, options);
  testing::name_book names;
  walk_fields(trace, [&](const walk_event& ev, const field_capture* f) {
    if (out.first == 0) out.first = ev.timestamp;
    out.last = ev.timestamp;
    mapper.add(names(ev.name), ev, f, {}, f ? "" : "decode failed");
    if (checks != nullptr && f != nullptr && ev.name != nullptr) checks->add(ev.timestamp, ev.name, *f);
  });
  mapper.finish();
  out.counts = mapper.counts();
}

// Default options capped at 200'000 events, which the mapper must count exactly, with nothing
// clamped or evicted.
TEST(Simulation, DefaultTracePairsItsSpansAndKeepsTheModelsInvariants) {
  simulation_options o;
  o.max_events = 200'000;
  const auto trace = simulate(o);
  mapped m;
  invariants checks;
  map_into(trace, m, &checks);
  checks.finish_checks();
  EXPECT_EQ(m.counts.events, 200'000u);
  EXPECT_EQ(m.counts.clamped, 0u);
  EXPECT_EQ(m.counts.evicted, 0u);
  EXPECT_EQ(checks.types().size(), kGeneratedEventTypes) << "every event type appears";

  const auto& s = m.spans;
  EXPECT_GE(s.complete, 50'000u);
  // At least 99 % of started spans must end. For example, 60'000 complete spans allow at most
  // about 606 left open.
  EXPECT_GE(static_cast<double>(s.complete) / static_cast<double>(s.complete + s.no_end), 0.99);
  // The starts left open are frames and states still in flight at the end.
  for (const uint64_t at : s.no_end_at) EXPECT_GE(at + 1'000'000'000, m.last) << "open start far from the end";
  // The message is evaluated only on failure, so front() is called only when the vector is not
  // empty.
  EXPECT_TRUE(s.odd_no_start.empty()) << s.odd_no_start.front();
  EXPECT_GT(s.windows, 0u);
  EXPECT_EQ(s.empty_windows, 0u) << "buffering windows last";

  // No two state spans of one entity overlap.
  auto states = s.states;
  // Sorting by entity, then begin, puts each entity's spans next to each other. Each one must end
  // no later than the next begins; touching spans pass.
  std::sort(states.begin(), states.end(), [](const auto& a, const auto& b) {
    return std::tie(a.entity, a.begin) < std::tie(b.entity, b.begin);
  });
  for (std::size_t k = 1; k < states.size(); ++k) {
    if (states[k].entity != states[k - 1].entity) continue;
    EXPECT_LE(states[k - 1].end, states[k].begin) << states[k].entity;
  }
}

// Congested with four streams and stall with one stream, 9 s each, both held to the same checks as
// the default trace.
TEST(Simulation, EveryScenarioKeepsTheModelsInvariants) {
  // One stream alone, and more streams than the default.
  for (const auto& [kind, streams] : {std::pair{scenario::congested, 4u}, std::pair{scenario::stall, 1u}}) {
    {
      SCOPED_TRACE(std::string(scenario_name(kind)) + ", streams " + std::to_string(streams));
      simulation_options o = scenario_for(kind, 9);
      o.streams = streams;
      const auto trace = simulate(o);
      mapped m;
      invariants checks;
      map_into(trace, m, &checks);
      checks.finish_checks();
      EXPECT_EQ(m.counts.evicted, 0u);
      EXPECT_TRUE(m.spans.odd_no_start.empty());
      EXPECT_EQ(m.spans.empty_windows, 0u);
      EXPECT_GE(static_cast<double>(m.spans.complete) / static_cast<double>(m.spans.complete + m.spans.no_end), 0.99);
    }
  }
}

// Many streams make long backlogs (send buffers, late frames that empty the
// sink's queue): every scenario still runs to its end.
TEST(Simulation, EveryScenarioRunsToItsDurationWithManyStreams) {
  // Each scenario with the most streams allowed, seed 2. The entries are read without decoding,
  // and only the event count and the last event's time are checked.
  for (const scenario kind : {scenario::steady, scenario::congested, scenario::stall}) {
    for (const uint64_t seed : {2u}) {
      simulation_options o = scenario_for(kind, 9, seed);
      o.streams = kMaxSimulatedStreams;
      const auto trace = simulate(o);
      entry_reader reader(trace);
      uint64_t last = 0, events = 0;
      for (entry e; reader.next(e) == entry_reader::status::entry;) {
        if (e.kind != entry_kind::event) continue;
        ++events;
        last = e.timestamp;
      }
      EXPECT_FALSE(reader.failed());
      EXPECT_GT(events, 100'000u) << scenario_name(kind);
      // The last event must fall within 0.1 s of the 9 s duration, so a backlog cannot stop the
      // run early.
      EXPECT_GT(last, kSessionStart + 8'900'000'000ull) << scenario_name(kind);
    }
  }
}

TEST(Simulation, EveryEventTypeAppearsInTheFirstThousandEvents) {
  std::set<std::string> names;
  // Collects the distinct event names of a trace made with default options.
  for_each_event(simulate({}), [&](uint64_t, std::string_view name, const field_capture&) { names.emplace(name); });
  EXPECT_EQ(names.size(), kGeneratedEventTypes);
}

// An 8 s stall run. Each stream's sink pushes are recorded as times after kSessionStart, along
// with every state move of the stalled stream.
TEST(Simulation, StalledStreamLeavesAGapInItsSinkWhileTheOthersDeliver) {
  const auto trace = simulate(scenario_for(scenario::stall, 8));
  std::map<uint64_t, std::vector<uint64_t>> pushes;  // stream -> times, after the first event
  std::vector<std::pair<uint64_t, uint64_t>> moves_of_stalled;
  for_each_event(trace, [&](uint64_t ts, std::string_view name, const field_capture& c) {
    if (name == "/stream_controller/frame_pushed_into_sink") pushes[u(c, "stream_index")].push_back(ts - kSessionStart);
    if (name == "/stream_controller/stream_state_changed" && u(c, "stream_index") == kStalledStream)
      moves_of_stalled.push_back({u(c, "old_state"), u(c, "new_state")});
  });
  ASSERT_EQ(pushes.size(), 3u);
  // Returns the start and length of the longest interval between successive pushes. The strict >
  // keeps the earliest of equal gaps.
  const auto longest_gap = [](const std::vector<uint64_t>& t) {
    std::pair<uint64_t, uint64_t> gap{0, 0};  // start, length
    for (std::size_t k = 1; k < t.size(); ++k)
      if (t[k] - t[k - 1] > gap.second) gap = {t[k - 1], t[k] - t[k - 1]};
    return gap;
  };
  const auto [start, length] = longest_gap(pushes[kStalledStream]);
  // The stalled stream's gap must last at least 1.2 s, start within 0.6 s after kStallFrom, and
  // end within 0.6 s after kStallTo.
  EXPECT_GE(length, 1'200'000'000u);
  EXPECT_GE(start, kStallFrom);
  EXPECT_LE(start, kStallFrom + 600'000'000);
  EXPECT_GE(start + length, kStallTo);
  EXPECT_LE(start + length, kStallTo + 600'000'000);
  for (const auto& [stream, times] : pushes) {
    if (stream == kStalledStream) continue;
    // Every other stream must keep its gaps under 0.2 s through the whole run.
    EXPECT_LT(longest_gap(times).second, 200'000'000u) << "stream " << stream << " keeps delivering";
  }
  // It plays, stalls, rebuffers and plays again.
  const std::vector<std::pair<uint64_t, uint64_t>> expected{{0, 1}, {1, 2}, {2, 3}, {3, 1}, {1, 2}};
  EXPECT_EQ(moves_of_stalled, expected);
}

TEST(Simulation, CongestedEpisodeHasMoreFailedReadsAndDropsThanTheRest) {
  // A 12 s congested run. Each event is tallied by whether its time after session start falls in
  // the half-open window [kCongestedFrom, kCongestedTo).
  const auto trace = simulate(scenario_for(scenario::congested, 12));
  struct tally {
    uint64_t reads = 0, failed_reads = 0, fragments = 0, frames = 0, dropped = 0, pushes = 0, buffered = 0;
  } in, out;
  for_each_event(trace, [&](uint64_t ts, std::string_view name, const field_capture& c) {
    const uint64_t t = ts - kSessionStart;
    tally& x = t >= kCongestedFrom && t < kCongestedTo ? in : out;
    if (name == "/stream_sockets/recv_scatter") {
      ++x.reads;
      if (u(c, "error") != 0) ++x.failed_reads;
    } else if (name == "/stream_controller/fragment_received") {
      ++x.fragments;
    } else if (name == "/stream_controller/frame_consumed_from_pipeline") {
      ++x.frames;
    } else if (name == "/stream_controller/frame_dropped_after_decode") {
      ++x.dropped;
    } else if (name == "/stream_sockets/nacl_send_buffer_push") {
      ++x.pushes;
      // buffered sums after.size over every push, so buffered / pushes is the mean send-buffer
      // fill after a push.
      x.buffered += u(c, "after.size");
    }
  });
  ASSERT_GT(in.reads, 0u);
  ASSERT_GT(out.reads, 0u);
  const auto rate = [](uint64_t part, uint64_t whole) { return static_cast<double>(part) / static_cast<double>(whole); };
  // A fragment takes one read when the network is good; failed and short
  // reads make it take more.
  EXPECT_EQ(out.reads, out.fragments);
  EXPECT_EQ(out.failed_reads, 0u);
  // Inside the episode, reads beyond one per fragment must exceed 30 % of all reads. For example,
  // 1000 reads for 600 fragments gives 0.4.
  EXPECT_GT(rate(in.reads - in.fragments, in.reads), 0.3);
  EXPECT_GT(in.failed_reads, 0u);
  // The in-episode drop rate must be more than three times the drop rate outside it.
  EXPECT_GT(rate(in.dropped, in.frames), 3 * rate(out.dropped, out.frames));
  // Send buffers hold more while the network is slow.
  EXPECT_GT(rate(in.buffered, in.pushes), 2 * rate(out.buffered, out.pushes));
}

// Mean input hold per module index over every pipeline, in ns.
std::vector<double> mean_input_holds(const std::vector<uint8_t>& trace) {
  // Pairs each release with the latest acquire of the same pipeline and module. Releases with no
  // acquire, or with a module index out of range, are ignored.
  std::map<std::pair<uint64_t, uint64_t>, uint64_t> acquired;  // (pipeline, module) -> when
  std::vector<double> sum(kPipelineModules), count(kPipelineModules);
  for_each_event(trace, [&](uint64_t ts, std::string_view name, const field_capture& f) {
    if (name == "/pipeline/acquired_input") {
      acquired[{u(f, "module.pipeline_ptr"), u(f, "module.module_index")}] = ts;
    } else if (name == "/pipeline/released_input") {
      const uint64_t module = u(f, "module.module_index");
      const auto it = acquired.find({u(f, "module.pipeline_ptr"), module});
      if (it == acquired.end() || module >= kPipelineModules) return;
      sum[module] += static_cast<double>(ts - it->second);
      ++count[module];
      acquired.erase(it);
    }
  });
  // Dividing by at least 1 gives a mean of 0 for a module that never released its input.
  for (std::size_t m = 0; m < kPipelineModules; ++m) sum[m] /= std::max(1.0, count[m]);
  return sum;
}

TEST(Simulation, ASlowModuleHoldsLongerAndTheOthersDoNot) {
  // A steady 8 s run with seed 3 is the baseline. Each run with a slow module changes only
  // slow_module and slow_factor.
  const simulation_options plain = scenario_for(scenario::steady, 8, 3);
  const std::vector<double> before = mean_input_holds(simulate(plain));
  for (const unsigned slow : {0u, 1u, 3u}) {
    simulation_options o = plain;
    o.slow_module = slow;
    o.slow_factor = 2;
    const std::vector<double> after = mean_input_holds(simulate(o));
    for (unsigned m = 0; m < kPipelineModules; ++m) {
      // For example, a mean hold going from 50 µs to 98 µs gives 1.96, which passes on the slow
      // module; every other module must stay within 10 % of 1.
      const double ratio = after[m] / before[m];
      if (m == slow) {
        // Twice the drawn hold; the fixed extra of an undone acquire is not scaled.
        EXPECT_GT(ratio, 1.8) << "module " << m;
        EXPECT_LT(ratio, 2.05) << "module " << m;
      } else {
        EXPECT_NEAR(ratio, 1, 0.1) << "module " << m << " with module " << slow << " slow";
      }
    }
  }
}

// The same options must give identical bytes, while a different seed or scenario must change them.
TEST(Simulation, SameOptionsGiveTheSameBytesAndBoundsHold) {
  simulation_options o = scenario_for(scenario::congested, 6, 7);
  const auto a = simulate(o);
  EXPECT_EQ(simulate(o), a);
  simulation_options other = o;
  other.seed = 8;
  EXPECT_NE(simulate(other), a);
  other = o;
  other.kind = scenario::steady;
  EXPECT_NE(simulate(other), a);

  // -n: exactly that many events; --duration: none past it; both: the first reached.
  uint64_t events = 0, last = 0;
  for_each_event(a, [&](uint64_t ts, std::string_view, const field_capture&) { ++events, last = ts; });
  // The last event must fall in (5.9 s, 6.0 s] after session start for the 6 s duration.
  EXPECT_LE(last, kSessionStart + 6'000'000'000ull);
  EXPECT_GT(last, kSessionStart + 5'900'000'000ull);
  // With a cap of n events on a 6 s trace, the count must be exactly n, even for 1.
  for (const uint64_t n : {1ull, 39ull, 5000ull}) {
    simulation_options bounded = o;
    bounded.max_events = n;
    std::size_t count = 0;
    for_each_event(simulate(bounded), [&](uint64_t, std::string_view, const field_capture&) { ++count; });
    EXPECT_EQ(count, n);
  }
  // A duration too long to add to the start time does not end the trace at once.
  simulation_options endless = o;
  // start + duration would overflow here. The trace must match one with duration 0 and the same
  // 100-event cap, so only the cap ends it.
  endless.duration_ns = UINT64_MAX - 10;
  endless.max_events = 100;
  simulation_options hundred = o;
  hundred.duration_ns = 0;
  hundred.max_events = 100;
  EXPECT_EQ(simulate(endless), simulate(hundred));
  simulation_options both = o;
  // The cap lies 1000 events beyond what 6 s yields, so the duration ends the trace first and the
  // bytes equal a.
  both.max_events = events + 1000;
  EXPECT_EQ(simulate(both), a) << "the duration ends it first";

  simulation_options bad;
  // Zero streams and one more than kMaxSimulatedStreams must both throw std::invalid_argument.
  for (const unsigned streams : {0u, kMaxSimulatedStreams + 1}) {
    bad.streams = streams;
    trace_writer w;
    EXPECT_THROW(simulate_trace(w, bad), std::invalid_argument);
  }
}

}  // namespace
}  // namespace svt
