// The core library used exactly as a host uses it: dlopen, dlsym of the
// fifteen names, an iterator over a scripted trace holding every core event,
// registration, then decode, print and release of each event.
//
// The expected JSON comes from this file's own table of each event's members
// (key, type, payload offset, nesting), written out by hand; it shares nothing
// with the library's record descriptions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/event_host.hpp"
#include "support/fake_source.hpp"
#include "support/library.hpp"
#include "support/recording_logger.hpp"

namespace {

using sv::test::counting_allocator;
using sv::test::fake_source;
using sv::test::loaded_library;
using sv::test::recording_logger;
using sv::test::recording_printer;

// Value kinds of the hand-written table; nested marks an object whose own members hold the values,
// and flag is a one-byte value that number() prints as an unsigned number.
enum class kind { u8, u16, u32, u64, i32, i64, flag, nested };

// Byte width of one value; nested has no width of its own and yields 0, so collect_spans, number
// and expected_object all branch off nested before asking for a width.
int width(kind k) {
  switch (k) {
    case kind::u8:
    case kind::flag:
      return 1;
    case kind::u16:
      return 2;
    case kind::u32:
    case kind::i32:
      return 4;
    case kind::u64:
    case kind::i64:
      return 8;
    case kind::nested:
      break;
  }
  return 0;
}

// One JSON member. Offsets are absolute payload offsets; an array's offset is
// that of its first element.
struct member {
  std::string key;
  kind type;
  int offset = 0;
  int elements = 0;  // 0: a single value; N: an array of N values
  // Filled only for nested members; scalar members leave it empty.
  std::vector<member> members = {};
};

// value is one scalar, and array is `elements` consecutive scalars from offset; object groups
// members whose offsets stay absolute, so the object itself carries offset 0 and no width.
member value(std::string key, kind type, int offset) { return {std::move(key), type, offset}; }
member array(std::string key, kind type, int offset, int elements) {
  return {std::move(key), type, offset, elements};
}
member object(std::string key, std::vector<member> members) {
  return {std::move(key), kind::nested, 0, 0, std::move(members)};
}

// One event: its registered name, the exact payload size in bytes, and its members in the order
// the JSON prints them, which need not be payload order.
struct layout {
  const char* name;
  int size;
  std::vector<member> members;
};

using enum kind;

// Shared by the four frame_* events; u64 at 0, u8 at 8 and u32 at 9 make 13 bytes, and
// payload_size adds a u32 at 13 for 17.
std::vector<member> frame_members(bool with_payload_size) {
  std::vector<member> m{value("pipeline_ptr", u64, 0), value("stream_index", u8, 8),
                        value("timestamp", u32, 9)};
  if (with_payload_size) m.push_back(value("payload_size", u32, 13));
  return m;
}
member pipeline_module() {
  return object("module", {value("pipeline_ptr", u64, 0), value("module_index", u8, 8)});
}
// A 10-byte block at `at`: u16 count, then two u32 at at+2 and at+6; at 9 it spans 9..19, which is
// why acquired_input is 19 bytes and released_input, with two of them, is 29.
member frame_range(std::string key, int at) {
  return object(std::move(key), {value("count", u16, at), value("first_timestamp", u32, at + 2),
                                 value("last_timestamp", u32, at + 6)});
}
// The 24-byte head of both buffering events (u32, u32, then i64 at 8 and 16); the
// no-decoded-frames variant is exactly this head.
std::vector<member> buffering_start() {
  return {value("stream_index", u32, 0), value("buffering_count_updates", u32, 4),
          value("frozen_real_time", i64, 8), value("frozen_stream_time", i64, 16)};
}
// The 16 bytes at 0 that open every stream_sockets payload: two u64.
member socket_connection() {
  return object("connection", {value("socket", u64, 0), value("ptr", u64, 8)});
}
// Same 16-byte shape as socket_connection under other keys, for the tcp events.
member tcp_connection() {
  return object("connection", {value("socks_ptr", u64, 0), value("ptr", u64, 8)});
}
// A 12-byte block of three u32; the before/after pair at 16 and 28 ends at 40, where the i32 delta
// takes the last 4 of 44 bytes.
member send_buffer_state(std::string key, int at) {
  return object(std::move(key), {value("start_offset", u32, at), value("size", u32, at + 4),
                                 value("capacity", u32, at + 8)});
}
// Follows the 16-byte connection: u32 length at 16, u32 type at 20, then eight single bytes
// 24..31, so received ends at 32 and sent appends a u64 at 32 for 40.
member tcp_message() {
  return object("message",
                {value("length", u32, 16), value("type", u32, 20), array("first_bytes", u8, 24, 8)});
}

// Every core event in registration order.
std::vector<layout> core_layouts() {
  // Nine bytes, a u64 then a u8, for the events that carry only a module.
  const std::vector<member> module_only = {value("pipeline_ptr", u64, 0), value("module_index", u8, 8)};
  // Ten u64 sizes fill 28..108 after the u32 count at 16 and u64 sum at 20, leaving
  // transferred_bytes at 108 and error at 116 for 124 bytes.
  const std::vector<member> transfer = {
      socket_connection(),
      object("buffers", {value("count", u32, 16), value("sum_bytes", u64, 20),
                         array("sizes", u64, 28, 10)}),
      value("transferred_bytes", u64, 108), value("error", u64, 116)};
  const std::vector<member> buffer_change = {socket_connection(), send_buffer_state("before", 16),
                                             send_buffer_state("after", 28),
                                             value("delta_bytes", i32, 40)};
  // The three single-byte flags at 20, 21 and 22 end the payload at 23.
  const std::vector<member> readiness = {socket_connection(), value("epoll_flags", u32, 16),
                                         value("is_readable", flag, 20),
                                         value("is_writable", flag, 21),
                                         value("has_exception", flag, 22)};
  // Starts from the shared 24-byte head and appends the rest in payload order, up to the i64 at
  // 80, for 88 bytes in all.
  std::vector<member> buffering = buffering_start();
  for (member m : {value("need_buffered_time", i64, 24), value("min_decoded_frames", u32, 32),
                   value("min_decoded_time", i64, 36),
                   object("available_frames", {value("count_decoded_frames", u32, 44),
                                               value("oldest_decoded_timestamp", i64, 48),
                                               value("newest_decoded_timestamp", i64, 56),
                                               value("newest_buffered_timestamp", i64, 64)}),
                   value("have_buffred_time", i64, 72), value("have_decoded_time", i64, 80)}) {
    buffering.push_back(m);
  }
  // Order matters: the main test assigns type id 40 + index and expects the trace back in this
  // order. In push_av_sync_unbuffered the array is listed second but lies last, five i64 at
  // 77..117 after the timing object ends at 77; the JSON keeps the listed order.
  return {
      {"/pipeline/acquired_output", 9, module_only},
      {"/pipeline/acquire_output_failed", 9, module_only},
      {"/pipeline/released_output", 13, {pipeline_module(), value("timestamp", u32, 9)}},
      {"/pipeline/acquired_input", 19, {pipeline_module(), frame_range("frames", 9)}},
      {"/pipeline/acquire_input_failed", 9, module_only},
      {"/pipeline/released_input", 29,
       {pipeline_module(), frame_range("consumed_frames", 9), frame_range("unconsumed_frames", 19)}},
      {"/pipeline/undid_acquire_output", 9, module_only},
      {"/stream_controller/fragment_received", 21,
       {value("stream_index", u8, 0), value("packet_id", u64, 1), value("timestamp", u32, 9),
        value("fragment_index", u16, 13), value("count_fragments", u16, 15),
        value("payload_size", u32, 17)}},
      {"/stream_controller/frame_pushed_into_pipeline", 17, frame_members(true)},
      {"/stream_controller/frame_consumed_from_pipeline", 13, frame_members(false)},
      {"/stream_controller/frame_dropped_after_decode", 13, frame_members(false)},
      {"/stream_controller/frame_pushed_into_sink", 13, frame_members(false)},
      {"/stream_controller/state_changed", 8, {value("old_state", u32, 0), value("new_state", u32, 4)}},
      {"/stream_controller/stream_state_changed", 9,
       {value("stream_index", u8, 0), value("old_state", u32, 1), value("new_state", u32, 5)}},
      {"/stream_controller/push_av_sync_unbuffered", 117,
       {value("decoded_frames_count", u32, 0), array("decoded_timestamps", i64, 77, 5),
        value("need_more_frames", flag, 4), value("presented_frame_index", i32, 5),
        value("frame_consume_count", u32, 9), value("next_push_time", i64, 13),
        object("timing", {value("current_real_time", i64, 21), value("current_stream_time", i64, 29),
                          value("max_delay_from_master", i64, 37),
                          value("receiver_timer_period", i64, 45),
                          value("sink_timing_current_delay", i64, 53),
                          value("sink_timing_average_delay", i64, 61),
                          value("sink_timing_period", i64, 69)})}},
      {"/stream_controller/buffering_casting", 88, buffering},
      {"/stream_controller/buffering_casting_no_decoded_frames", 24, buffering_start()},
      {"/stream_controller/released_acquired_stream_frames", 28,
       {value("stream_index", u32, 0), value("acquired_timestamp", i64, 4),
        value("released_timestamp", i64, 12), value("acquired_count", u32, 20),
        value("consumed_count", u32, 24)}},
      {"/stream_sockets/send_gather", 124, transfer},
      {"/stream_sockets/recv_scatter", 124, transfer},
      {"/stream_sockets/nacl_send_buffer_push", 44, buffer_change},
      {"/stream_sockets/nacl_send_buffer_pop", 44, buffer_change},
      {"/stream_sockets/listening_socket_is_ready", 23, readiness},
      {"/stream_sockets/connection_socket_is_ready", 23, readiness},
      {"/tcp_network/sent", 40,
       {tcp_connection(), tcp_message(), value("send_queue_sum_bytes", u64, 32)}},
      {"/tcp_network/received", 32, {tcp_connection(), tcp_message()}},
  };
}

// Every (offset, width) the members cover, arrays element by element.
void collect_spans(const std::vector<member>& members, std::vector<std::pair<int, int>>& spans) {
  // An array of u64 at 28 with 10 elements adds (28,8), (36,8) … (100,8); std::max makes a single
  // value add exactly one span.
  for (const member& m : members) {
    if (m.type == nested) {
      // Nested members add their spans directly, since their offsets are already absolute.
      collect_spans(m.members, spans);
    } else {
      for (int i = 0; i < std::max(m.elements, 1); ++i)
        spans.emplace_back(m.offset + i * width(m.type), width(m.type));
    }
  }
}

// What the values of one trace covered, so the test can show its payload
// pattern exercises sign, width and byte order rather than trusting it does.
struct coverage {
  // negative and non_negative_signed track i32 and i64 values; unsigned_top_bit tracks the
  // narrower unsigned kinds and flags, wide_unsigned_top_bit u64 alone.
  bool negative = false, non_negative_signed = false, unsigned_top_bit = false;
  bool wide_unsigned_top_bit = false;
};

// Reads width(type) bytes at offset as little-endian whatever the host order, notes in seen what
// the value exercised, and returns its decimal text; payload.at throws if the table reaches past
// the payload.
std::string number(kind type, const std::vector<uint8_t>& payload, int offset, coverage& seen) {
  uint64_t raw = 0;
  // Walks from the highest address down, so the last byte read is least significant: bytes 34 12
  // read as u16 give 0x1234, printed 4660.
  for (int i = width(type) - 1; i >= 0; --i) raw = raw << 8 | payload.at(offset + i);
  // The sign bit for the width: bit 7 for one byte, bit 63 for eight.
  const bool top = (raw >> (8 * width(type) - 1)) & 1;
  switch (type) {
    case i32:
    case i64: {
      // An i32 goes through uint32_t to int32_t to sign-extend: raw 0xFFFFFFFF prints -1, not
      // 4294967295.
      const int64_t v = type == i32 ? int64_t{static_cast<int32_t>(static_cast<uint32_t>(raw))}
                                    : static_cast<int64_t>(raw);
      (v < 0 ? seen.negative : seen.non_negative_signed) = true;
      return std::to_string(v);
    }
    default:
      // Unsigned kinds print the raw value; a set top bit means the text lies past that width's
      // signed range, e.g. byte 0x80 as u8 prints 128.
      if (top) (type == u64 ? seen.wide_unsigned_top_bit : seen.unsigned_top_bit) = true;
      return std::to_string(raw);
  }
}

// Appends members to out in table order as "key": value pairs joined by ", ", arrays as [a, b] and
// nested objects recursively; the result must equal the library's printed text byte for byte,
// spacing included.
void expected_object(const std::vector<member>& members, const std::vector<uint8_t>& payload,
                     coverage& seen, std::string& out) {
  out += "{";
  for (std::size_t i = 0; i < members.size(); ++i) {
    const member& m = members[i];
    if (i != 0) out += ", ";
    out += "\"" + m.key + "\": ";
    if (m.type == nested) {
      expected_object(m.members, payload, seen, out);
    } else if (m.elements == 0) {
      out += number(m.type, payload, m.offset, seen);
    } else {
      out += "[";
      for (int e = 0; e < m.elements; ++e) {
        if (e != 0) out += ", ";
        // Element e lies e widths past the array's offset, the same stepping collect_spans uses.
        out += number(m.type, payload, m.offset + e * width(m.type), seen);
      }
      out += "]";
    }
  }
  out += "}";
}

// Bytes that differ within every field and between events. The trace carries
// each event twice, the second time with every byte complemented, so each
// field shows up once with its top bit set and once with it clear: every
// signed member prints negative once and every unsigned one past its signed
// range once.
std::vector<uint8_t> payload_for(std::size_t event_index, int size, bool complemented) {
  std::vector<uint8_t> bytes(static_cast<std::size_t>(size));
  // The seed depends only on the event index, so the second pass replays the same sequence and its
  // bytes are the exact complement of the first pass's.
  uint32_t state = 0x2545F491u + 977u * static_cast<uint32_t>(event_index);
  for (auto& b : bytes) {
    // A 32-bit linear congruential step; unsigned wrap-around is well defined.
    state = state * 1103515245u + 12345u;
    // Keeps bits 16..23 of the state; ~ applies to the 32-bit value and the cast keeps its low
    // byte, which is that same byte complemented.
    b = static_cast<uint8_t>(complemented ? ~(state >> 16) : state >> 16);
  }
  return bytes;
}

// Checks the hand table alone, before the library is involved: sorted spans must run back to back
// from 0 to each event's size.
TEST(CoreLibraryHost, LayoutTableCoversEachPayloadExactlyOnce) {
  for (const layout& l : core_layouts()) {
    std::vector<std::pair<int, int>> spans;
    collect_spans(l.members, spans);
    std::sort(spans.begin(), spans.end());
    int next = 0;
    // A gap leaves offset above next, and an overlap or duplicate puts it below; either fails the
    // equality.
    for (const auto& [offset, size] : spans) {
      EXPECT_EQ(offset, next) << l.name;
      next = offset + size;
    }
    // Catches a trailing gap, which no span would reveal, and a stated size that is too small.
    EXPECT_EQ(next, l.size) << l.name;
  }
}

// Builds a scripted trace holding every core event twice, lets the library register its catalogue
// on an iterator over it, and for each event checks name, timestamp, raw size and the decoded
// record's printed JSON against the hand-built text.
TEST(CoreLibraryHost, WalksATraceOfEveryCoreEventAndPrintsEachAsTheLayoutSays) {
  loaded_library lib(SV_CORE_LIBRARY_PATH);
  recording_logger log;
  // The previous logger is restored at the end, so later tests see it again.
  const sv_logger* previous = lib.sv_set_logger(&log.logger);

  const std::vector<layout> layouts = core_layouts();
  // 26 events in two passes give the trace length of 52 and the 52 allocations and frees expected
  // below.
  ASSERT_EQ(layouts.size(), 26u);
  std::vector<sv::test::entry> script;
  for (std::size_t i = 0; i < layouts.size(); ++i)
    script.push_back(sv::test::assign{static_cast<uint32_t>(40 + i), layouts[i].name});
  const std::size_t trace_length = 2 * layouts.size();
  std::vector<std::string> expected;
  coverage seen;
  for (std::size_t n = 0; n < trace_length; ++n) {
    // n covers both passes; i picks the layout, and n >= 26 selects the complemented payload.
    const std::size_t i = n % layouts.size();
    std::vector<uint8_t> payload = payload_for(i, layouts[i].size, n >= layouts.size());
    std::string text;
    expected_object(layouts[i].members, payload, seen, text);
    expected.push_back(text);
    // Timestamps 1000 + n let the walk check that events come back in trace order.
    script.push_back(sv::test::event{static_cast<uint32_t>(40 + i), 1000 + n, std::move(payload)});
  }
  // Checked on the expected side only: if the pattern stopped producing negatives or set top bits,
  // matching text would prove less.
  EXPECT_TRUE(seen.negative && seen.non_negative_signed && seen.unsigned_top_bit &&
              seen.wide_unsigned_top_bit)
      << "the payload pattern no longer exercises sign and width";

  fake_source source(std::move(script));
  const sv_buffer_source s = source.as_source();
  sv_iterator_interface it{};
  // Fills `it` with the iterator's object and function table, reading from the fake source.
  lib.sv_buffer_iterator_create(&s, &it);
  // Registration receives the iterator's own type name, so the catalogue is registered on this
  // iterator.
  lib.zizarurar_register_events(it.object, it.type_name(it.object));

  counting_allocator alloc;
  const sv_event_allocator a = alloc.as_allocator();
  std::size_t walked = 0;
  while (it.advance(it.object)) {
    // Stops before indexing past expected if the iterator yields more events than the script
    // holds.
    ASSERT_LT(walked, trace_length);
    const layout& l = layouts[walked % layouts.size()];
    EXPECT_STREQ(it.event_name(it.object), l.name);
    EXPECT_EQ(it.event_timestamp(it.object), 1000 + walked);
    const void* data = nullptr;
    uint32_t size = 0;
    lib.sv_buffer_iterator_get_raw_data(it.object, &data, &size);
    EXPECT_EQ(size, static_cast<uint32_t>(l.size));

    const sv_event_descriptor* d = it.event_descriptor(it.object);
    ASSERT_NE(d, nullptr) << l.name;
    EXPECT_STREQ(d->name, l.name);
    // decode takes its memory through `a`; each event accounts for one allocation, and release
    // hands it back, which the counts below confirm.
    void* record = d->decode(it.object, &a);
    ASSERT_NE(record, nullptr) << l.name;
    recording_printer printer;
    const sv_event_printer p = printer.as_printer();
    // print runs before release, while the record is still allocated.
    d->print(record, &p);
    d->release(record, &a);
    EXPECT_EQ(printer.text, expected[walked]) << l.name;
    ++walked;
  }
  EXPECT_EQ(walked, trace_length);
  EXPECT_EQ(alloc.allocations, 52);
  EXPECT_EQ(alloc.frees, 52);
  // Destroying the iterator must dispose the fake source exactly once.
  it.destroy(it.object);
  EXPECT_EQ(source.disposed, 1);
  // The streamed text is built only on failure, when messages is non-empty, so front() is valid
  // there.
  EXPECT_TRUE(log.messages.empty()) << log.messages.front().message;
  lib.sv_set_logger(previous);
}

}  // namespace
