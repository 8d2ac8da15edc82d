// The core catalogue as the runtime sees it: registration into an iterator's
// registry, payload boundaries of every event, and the JSON text of the
// stream controller, stream socket and TCP records.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "events/core/pipeline.hpp"
#include "events/core/sockets.hpp"
#include "events/core/stream_controller.hpp"
#include "support/decode_host.hpp"
#include "support/event_host.hpp"
#include "support/le_bytes.hpp"
#include "support/recording_logger.hpp"
#include "sv/buffer.h"

namespace {

namespace core = sv::events::core;
using sv::test::counting_allocator;
using sv::test::le_bytes;
using sv::test::recording_logger;
using sv::test::recording_printer;
using sv::test::scoped_logger;
using testing::ElementsAre;

// The 26 names in the order registration must bind them.
const char* const kCoreNames[] = {
    "/pipeline/acquired_output",
    "/pipeline/acquire_output_failed",
    "/pipeline/released_output",
    "/pipeline/acquired_input",
    "/pipeline/acquire_input_failed",
    "/pipeline/released_input",
    "/pipeline/undid_acquire_output",
    "/stream_controller/fragment_received",
    "/stream_controller/frame_pushed_into_pipeline",
    "/stream_controller/frame_consumed_from_pipeline",
    "/stream_controller/frame_dropped_after_decode",
    "/stream_controller/frame_pushed_into_sink",
    "/stream_controller/state_changed",
    "/stream_controller/stream_state_changed",
    "/stream_controller/push_av_sync_unbuffered",
    "/stream_controller/buffering_casting",
    "/stream_controller/buffering_casting_no_decoded_frames",
    "/stream_controller/released_acquired_stream_frames",
    "/stream_sockets/send_gather",
    "/stream_sockets/recv_scatter",
    "/stream_sockets/nacl_send_buffer_push",
    "/stream_sockets/nacl_send_buffer_pop",
    "/stream_sockets/listening_socket_is_ready",
    "/stream_sockets/connection_socket_is_ready",
    "/tcp_network/sent",
    "/tcp_network/received",
};

using sv::test::standing_iterator;
using block_allocator = counting_allocator;

// One event's outcome after a full decode, print and release: the raw bytes of the decoded block,
// copied before release frees it, plus the printer's accumulated text.
struct decoded {
  std::vector<uint8_t> record;  // the whole block as decode left it
  // Everything the descriptor's print wrote, concatenated in call order; compared verbatim against
  // the expected JSON in the text tests.
  std::string text;
};

// decode, print, release: what a host does with one event.
std::optional<decoded> run(const sv_event_descriptor& d, const void* data, uint32_t size,
                           block_allocator& alloc) {
  // Wraps the first `size` bytes of `data` as the payload; a caller can pass a longer buffer and a
  // smaller `size` to test that decode reads no further than `size`.
  standing_iterator it(data, size);
  EXPECT_TRUE(it.standing());
  const sv_event_allocator a = alloc.as_allocator();
  // Decode gets the iterator positioned on the payload and the host's allocator; a null result
  // covers short payloads, empty or null payloads and allocator failure, as the payload tests
  // show.
  void* record = d.decode(it.object(), &a);
  if (record == nullptr) return std::nullopt;
  decoded out;
  const auto* bytes = static_cast<const uint8_t*>(record);
  // A non-null record implies decode took a block from this allocator, and the last recorded size
  // is that block's length, so the whole block, padding included, is captured for byte-for-byte
  // comparison.
  out.record.assign(bytes, bytes + alloc.sizes.back());
  recording_printer printer;
  const sv_event_printer p = printer.as_printer();
  // Print must run before release, since release hands the block back to the allocator.
  d.print(record, &p);
  d.release(record, &a);
  out.text = printer.text;
  return out;
}

// A fresh allocator per call keeps `sizes.back()` tied to this one decode; the whole vector is the
// payload.
std::optional<decoded> run(const sv_event_descriptor& d, const std::vector<uint8_t>& payload) {
  block_allocator alloc;
  return run(d, payload.data(), static_cast<uint32_t>(payload.size()), alloc);
}

// An iterator with the core catalogue registered; the logger is captured at creation.
class registered_iterator {
 public:
  // With `call_register` false the iterator starts with an empty registry, so a test can bind its
  // own descriptor first; `type_name` is passed straight to registration, null included.
  explicit registered_iterator(const char* type_name = "buffer", bool call_register = true) {
    // Every callback of this source returns false or does nothing, so it supplies no data; these
    // tests use the created iterator only for its descriptor registry.
    const sv_buffer_source source{nullptr, [](void*) { return false; },
                                  [](void*, sv_id_assignment*) { return false; },
                                  [](void*, sv_event_entry*) { return false; }, [](void*) {}};
    sv_buffer_iterator_create(&source, &it_);
    // The registration call happens after creation, while the installed logger is current, so any
    // replacement messages land in the test's recording logger.
    if (call_register) zizarurar_register_events(it_.object, type_name);
  }
  // The iterator object is destroyed through its own interface; this is why copying is deleted
  // below, since a copy would destroy the same object twice.
  ~registered_iterator() { it_.destroy(it_.object); }
  registered_iterator(const registered_iterator&) = delete;
  registered_iterator& operator=(const registered_iterator&) = delete;

  void* object() const { return it_.object; }
  // Looks a name up in this iterator's registry; null means nothing is bound to it.
  const sv_event_descriptor* find(const char* name) const {
    return it_.find_descriptor(it_.object, name);
  }

 private:
  // Filled by `sv_buffer_iterator_create`; value-initialised so the members are null until then.
  sv_iterator_interface it_{};
};

// The descriptor registration binds to `name`; descriptors are static, so the
// pointer outlives the iterator it was found in.
const sv_event_descriptor& registered(const char* name) {
  // A fresh registered iterator per lookup; only the returned descriptor survives it, relying on
  // descriptors being static.
  const registered_iterator catalogue;
  const sv_event_descriptor* d = catalogue.find(name);
  // Throwing turns a missing name into a test failure that reports which name was absent, instead
  // of dereferencing null.
  if (d == nullptr) throw std::runtime_error(std::string("not registered: ") + name);
  return *d;
}

// Builds the exact text the registry logs when a name is bound again: the new descriptor's address
// first, the previously bound one second. Output longer than 256 bytes would be truncated by
// snprintf.
std::string replaced_message(const char* name, const void* now, const void* before) {
  char text[256];
  std::snprintf(text, sizeof text,
                "attempting to register event '%s' with data %p, previously registered with %p",
                name, now, before);
  return text;
}

// ---- Registration ------------------------------------------------------------------

TEST(CoreRegistration, BindsAllTwentySixNamesToTheirOwnDescriptorsInTableOrder) {
  // The logger is installed before the iterator is built so a first registration's silence can be
  // checked at the end.
  recording_logger log;
  scoped_logger installed(&log.logger);
  registered_iterator it;

  // Expected binding order is the three static arrays laid end to end: pipeline, then stream
  // controller, then sockets, which also hold the two TCP descriptors; their combined length must
  // equal the 26 names.
  std::vector<const sv_event_descriptor*> catalogue;
  for (const auto& d : core::pipeline_events) catalogue.push_back(&d);
  for (const auto& d : core::stream_controller_events) catalogue.push_back(&d);
  for (const auto& d : core::socket_events) catalogue.push_back(&d);
  ASSERT_EQ(catalogue.size(), std::size(kCoreNames));

  std::set<const sv_event_descriptor*> distinct;
  for (std::size_t i = 0; i < std::size(kCoreNames); ++i) {
    const sv_event_descriptor* d = it.find(kCoreNames[i]);
    ASSERT_NE(d, nullptr) << kCoreNames[i];
    EXPECT_STREQ(d->name, kCoreNames[i]);
    // Identity, not just an equal name: each name must resolve to the element at the same index in
    // the concatenated arrays.
    EXPECT_EQ(d, catalogue[i]) << kCoreNames[i];
    distinct.insert(d);
  }
  // Twenty-six distinct pointers prove no two names were collapsed onto one descriptor.
  EXPECT_EQ(distinct.size(), std::size(kCoreNames));
  // Registering into a fresh registry replaces nothing, so no message may be logged.
  EXPECT_TRUE(log.messages.empty());
}

TEST(CoreRegistration, NamesSharingARecordTypeShareOperationsOnly) {
  // Two names share operations when they are separate descriptors (distinct addresses, so distinct
  // names) whose decode, release and print pointers are all equal.
  const auto same_operations = [](const char* a, const char* b) {
    const sv_event_descriptor &x = registered(a), &y = registered(b);
    return &x != &y && x.decode == y.decode && x.release == y.release && x.print == y.print;
  };
  const char* const frames[] = {"/stream_controller/frame_consumed_from_pipeline",
                                "/stream_controller/frame_dropped_after_decode",
                                "/stream_controller/frame_pushed_into_sink"};
  EXPECT_TRUE(same_operations(frames[0], frames[1]));
  EXPECT_TRUE(same_operations(frames[0], frames[2]));
  EXPECT_TRUE(same_operations("/stream_sockets/send_gather", "/stream_sockets/recv_scatter"));
  EXPECT_TRUE(same_operations("/stream_sockets/nacl_send_buffer_push",
                              "/stream_sockets/nacl_send_buffer_pop"));
  EXPECT_TRUE(same_operations("/stream_sockets/listening_socket_is_ready",
                              "/stream_sockets/connection_socket_is_ready"));
  // Look-alike layouts stay apart.
  EXPECT_NE(registered(frames[0]).decode,
            registered("/stream_controller/frame_pushed_into_pipeline").decode);
  // These pairs differ by trailing members: sent carries an extra eight-byte queue total after the
  // message, and the no-decoded-frames variant is only the first 24 bytes of buffering_casting.
  EXPECT_NE(registered("/tcp_network/sent").decode, registered("/tcp_network/received").decode);
  EXPECT_NE(registered("/stream_controller/buffering_casting").decode,
            registered("/stream_controller/buffering_casting_no_decoded_frames").decode);
}

// Only the exact, case-sensitive type name "buffer" binds anything; case changes, a trailing
// space, a prefix, an empty string, a doubled name and null all bind nothing.
TEST(CoreRegistration, OtherTypeNamesBindNothingAndLogNothing) {
  recording_logger log;
  scoped_logger installed(&log.logger);
  // Each type name gets its own iterator, so a registry polluted by one case cannot mask another.
  for (const char* type_name :
       std::initializer_list<const char*>{"Buffer", "buffer ", "buf", "", "bufferbuffer", nullptr}) {
    registered_iterator it(type_name);
    for (const char* name : kCoreNames)
      EXPECT_EQ(it.find(name), nullptr) << (type_name ? type_name : "(null)") << name;
  }
  // Rejected type names are silent: not even the null one produces a message.
  EXPECT_TRUE(log.messages.empty());
}

// Rebinding is not refused: each of the 26 names is replaced by its own descriptor and produces
// exactly one error message, in the same order as the table.
TEST(CoreRegistration, SecondCallRebindsEveryNameWithOneMessageEachInTableOrder) {
  recording_logger log;
  scoped_logger installed(&log.logger);
  registered_iterator it;
  ASSERT_TRUE(log.messages.empty());
  // Second registration into a registry already holding the core catalogue.
  zizarurar_register_events(it.object(), "buffer");

  // One message per name, no more; the index-by-index loop below then pins their order to
  // kCoreNames.
  ASSERT_EQ(log.messages.size(), std::size(kCoreNames));
  for (std::size_t i = 0; i < std::size(kCoreNames); ++i) {
    const sv_event_descriptor* d = it.find(kCoreNames[i]);
    ASSERT_NE(d, nullptr);
    const auto& m = log.messages[i];
    EXPECT_EQ(m.severity, SV_SEVERITY_ERROR);
    EXPECT_EQ(m.tag, "buffer_iterator");
    EXPECT_EQ(m.function, "sv_buffer_iterator_register_event");
    EXPECT_EQ(m.line, 70);
    // Old and new descriptor are the same static object, so both addresses in the message are
    // equal.
    EXPECT_EQ(m.message, replaced_message(kCoreNames[i], d, d));
  }
}

// A descriptor the host bound earlier under a core name loses to the core one, and the single
// message names the core descriptor as new and the host's as previous.
TEST(CoreRegistration, HostDescriptorBoundBeforeIsReplacedWithOneMessageNamingBoth) {
  recording_logger log;
  scoped_logger installed(&log.logger);
  // No automatic registration, so the host descriptor is the first binding for its name.
  registered_iterator it("buffer", /*call_register=*/false);
  // Only the name matters here; null operations are never called because this descriptor is
  // replaced before any lookup uses it.
  const sv_event_descriptor host{"/tcp_network/sent", nullptr, nullptr, nullptr};
  // Binding a name not bound before logs nothing, checked just below.
  sv_buffer_iterator_register_event(it.object(), &host);
  ASSERT_TRUE(log.messages.empty());

  zizarurar_register_events(it.object(), "buffer");
  const sv_event_descriptor* bound = it.find("/tcp_network/sent");
  // Element 6 of the socket array is the first TCP descriptor: six stream-socket events precede it
  // in registration order.
  EXPECT_EQ(bound, &core::socket_events[6]);
  ASSERT_EQ(log.messages.size(), 1u);
  // Only the one clashing name logs; the other 25 core names were unbound and stay silent.
  EXPECT_EQ(log.messages[0].message, replaced_message("/tcp_network/sent", bound, &host));
}

// ---- Payload boundaries ---------------------------------------------------------------

struct size_case {
  // Event name, the payload length decode needs at minimum, and the size of the block decode must
  // request for its record.
  const char* name;
  std::size_t payload_size;
  std::size_t record_size;
};
// For example fragment_received needs 21 bytes, as its text test builds them: 1 (stream index) + 8
// (packet id) + 4 (timestamp) + 2 + 2 (fragment counters) + 4 (payload size).
const size_case kSizes[] = {
    {"/pipeline/acquired_output", 9, sizeof(core::pipeline_module)},
    {"/pipeline/acquire_output_failed", 9, sizeof(core::pipeline_module)},
    {"/pipeline/released_output", 13, sizeof(core::pipeline_released_output)},
    {"/pipeline/acquired_input", 19, sizeof(core::pipeline_acquired_input)},
    {"/pipeline/acquire_input_failed", 9, sizeof(core::pipeline_module)},
    {"/pipeline/released_input", 29, sizeof(core::pipeline_released_input)},
    {"/pipeline/undid_acquire_output", 9, sizeof(core::pipeline_module)},
    {"/stream_controller/fragment_received", 21, sizeof(core::stream_controller_fragment_received)},
    {"/stream_controller/frame_pushed_into_pipeline", 17,
     sizeof(core::stream_controller_frame_pushed_into_pipeline)},
    {"/stream_controller/frame_consumed_from_pipeline", 13, sizeof(core::stream_controller_frame)},
    {"/stream_controller/frame_dropped_after_decode", 13, sizeof(core::stream_controller_frame)},
    {"/stream_controller/frame_pushed_into_sink", 13, sizeof(core::stream_controller_frame)},
    {"/stream_controller/state_changed", 8, sizeof(core::stream_controller_state_changed)},
    {"/stream_controller/stream_state_changed", 9,
     sizeof(core::stream_controller_stream_state_changed)},
    {"/stream_controller/push_av_sync_unbuffered", 117,
     sizeof(core::stream_controller_push_av_sync_unbuffered)},
    {"/stream_controller/buffering_casting", 88, sizeof(core::stream_controller_buffering_casting)},
    {"/stream_controller/buffering_casting_no_decoded_frames", 24,
     sizeof(core::stream_controller_buffering_casting_no_decoded_frames)},
    {"/stream_controller/released_acquired_stream_frames", 28,
     sizeof(core::stream_controller_released_acquired_stream_frames)},
    {"/stream_sockets/send_gather", 124, sizeof(core::socket_transfer)},
    {"/stream_sockets/recv_scatter", 124, sizeof(core::socket_transfer)},
    {"/stream_sockets/nacl_send_buffer_push", 44, sizeof(core::send_buffer_change)},
    {"/stream_sockets/nacl_send_buffer_pop", 44, sizeof(core::send_buffer_change)},
    {"/stream_sockets/listening_socket_is_ready", 23, sizeof(core::socket_readiness)},
    {"/stream_sockets/connection_socket_is_ready", 23, sizeof(core::socket_readiness)},
    {"/tcp_network/sent", 40, sizeof(core::tcp_sent)},
    {"/tcp_network/received", 32, sizeof(core::tcp_received)},
};

std::vector<uint8_t> pattern(std::size_t size) {
  std::vector<uint8_t> bytes(size);
  // Since 53 is odd, any 256 consecutive bytes of this pattern are all different, so every payload
  // here (at most 125 bytes) has no repeated byte, and a decode reading from a wrong offset
  // produces a different record.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(0x9B + 53 * i);
  return bytes;
}

TEST(CorePayloads, ShortExactAndLongPayloadsOfEveryEvent) {
  // The size table must cover every registered name, one row each.
  ASSERT_EQ(std::size(kSizes), std::size(kCoreNames));
  for (const auto& c : kSizes) {
    SCOPED_TRACE(c.name);
    const sv_event_descriptor& d = registered(c.name);
    // One byte longer than needed, so the exact and the long runs can share the same buffer with
    // different sizes.
    const std::vector<uint8_t> longer = pattern(c.payload_size + 1);
    const uint32_t size = static_cast<uint32_t>(c.payload_size);

    block_allocator exact_alloc;
    // Exactly `payload_size` bytes: decode must succeed with a single allocation of the record's
    // own size, freed once by release.
    const auto exact = run(d, longer.data(), size, exact_alloc);
    ASSERT_TRUE(exact.has_value());
    EXPECT_THAT(exact_alloc.sizes, ElementsAre(c.record_size));
    EXPECT_EQ(exact_alloc.frees, 1);

    // One byte more is ignored: the same record, byte for byte, and the same text.
    const auto longer_run = run(d, longer);
    // With the extra byte visible, decode must stop at the same point: the record compares equal
    // over its full length, padding included.
    ASSERT_TRUE(longer_run.has_value());
    EXPECT_EQ(longer_run->record, exact->record);
    EXPECT_EQ(longer_run->text, exact->text);

    // One byte short: the block is allocated and given straight back.
    block_allocator short_alloc;
    // One byte short fails only after allocation: decode requests its block, finds the payload too
    // small and frees that same block itself.
    EXPECT_FALSE(run(d, longer.data(), size - 1, short_alloc).has_value());
    EXPECT_EQ(short_alloc.allocations, 1);
    ASSERT_EQ(short_alloc.frees, 1);
    // The freed pointer is the one handed out, so the failure path returns its own block rather
    // than some other address.
    EXPECT_EQ(short_alloc.freed[0], short_alloc.handed_out[0]);

    // No payload, or no bytes of it: null before any allocation.
    block_allocator empty_alloc;
    // A zero size and a null data pointer are both rejected before allocating; one allocator
    // covers both calls, so its count must stay at zero.
    EXPECT_FALSE(run(d, longer.data(), 0, empty_alloc).has_value());
    EXPECT_FALSE(run(d, nullptr, size, empty_alloc).has_value());
    EXPECT_EQ(empty_alloc.allocations, 0);

    // The host's allocator fails: null, and nothing to free.
    block_allocator failing;
    // An allocator that refuses the request must make decode return null without calling free on
    // the missing block.
    failing.fail = true;
    EXPECT_FALSE(run(d, longer.data(), size, failing).has_value());
    EXPECT_EQ(failing.allocations, 1);
    EXPECT_EQ(failing.frees, 0);

    // An all-zero payload leaves the whole (poisoned) block zero, padding included.
    const auto zero = run(d, std::vector<uint8_t>(c.payload_size, 0));
    // All-zero input must give an all-zero record; comparing the full record size means decode
    // clears the bytes it does not fill, not just the fields it reads.
    ASSERT_TRUE(zero.has_value());
    EXPECT_EQ(zero->record, std::vector<uint8_t>(c.record_size, 0));
  }
}

// Payloads that stop inside a fixed-length array must fail even though everything before the array
// is present; the allocated block must still be freed exactly once.
TEST(CorePayloads, PayloadEndingInsideAFixedArrayGivesNull) {
  // Counts in these payloads are 0: they never shorten what must be read.
  const std::pair<const char*, std::size_t> cases[] = {
      {"/stream_sockets/send_gather", 107},  // sizes ends at 108
      {"/stream_sockets/recv_scatter", 29},  // one byte into sizes
      {"/tcp_network/received", 28},         // first_bytes is 24..31
      {"/tcp_network/sent", 31},
      {"/stream_controller/push_av_sync_unbuffered", 77},  // every member but the array
      {"/stream_controller/push_av_sync_unbuffered", 116},
  };
  // Worked sizes: send_gather needs 16 connection bytes, a 4-byte count, an 8-byte sum and ten
  // 8-byte sizes, so sizes end at 108 and 107 falls short; push_av_sync_unbuffered has 77 bytes
  // before its five 8-byte timestamps and needs 117 in all.
  for (const auto& [name, size] : cases) {
    block_allocator alloc;
    const std::vector<uint8_t> zeros(size, 0);
    // Each case takes a fresh allocator so its free count belongs to this one decode.
    EXPECT_FALSE(run(registered(name), zeros.data(), static_cast<uint32_t>(size), alloc))
        << name << " " << size;
    // Exactly one free means the block was requested and then returned on failure, not leaked and
    // not skipped.
    EXPECT_EQ(alloc.frees, 1) << name << " " << size;
  }
}

// ---- Texts -----------------------------------------------------------------------

const auto ff = [](std::size_t n) { return le_bytes{}.fill(n, 0xFF); };

struct text_case {
  const char* name;
  le_bytes payload;
  const char* text;  // null: no record
};

// Runs each case through decode, print and release; a null expected text means the payload must be
// rejected, otherwise the printed text must match exactly.
template <std::size_t N>
void expect_texts(const text_case (&cases)[N]) {
  for (const auto& c : cases) {
    // `run` owns a fresh allocator, so each case stands alone.
    const auto out = run(registered(c.name), c.payload.bytes());
    if (c.text == nullptr) {
      EXPECT_FALSE(out.has_value()) << c.name;
    } else {
      ASSERT_TRUE(out.has_value()) << c.name;
      EXPECT_EQ(out->text, c.text) << c.name;
    }
  }
}

TEST(CoreTexts, StreamControllerRecords) {
  // Appends the seven 64-bit timing values, ending with INT64_MIN to show the most negative value
  // printed in full.
  const auto timing = [](le_bytes b) {
    for (int64_t v : {int64_t{-1}, int64_t{2}, int64_t{3}, int64_t{4}, int64_t{5}, int64_t{6}, INT64_MIN})
      b.i64(v);
    return b;
  };
  // Each payload is built field by field in little-endian order; the expected texts follow the
  // record order, which may differ from the payload order.
  const text_case cases[] = {
      {"/stream_controller/state_changed", le_bytes{}.u32(1).u32(2),
       R"({"old_state": 1, "new_state": 2})"},
      {"/stream_controller/state_changed", le_bytes{}.u32(1).u32(2).drop_last(1), nullptr},
      {"/stream_controller/stream_state_changed", le_bytes{}.u8(3).u32(1).u32(2),
       R"({"stream_index": 3, "old_state": 1, "new_state": 2})"},
      {"/stream_controller/push_av_sync_unbuffered", le_bytes{}.fill(117, 0),
       R"({"decoded_frames_count": 0, "decoded_timestamps": [0, 0, 0, 0, 0], "need_more_frames": 0, )"
       R"("presented_frame_index": 0, "frame_consume_count": 0, "next_push_time": 0, "timing": )"
       R"({"current_real_time": 0, "current_stream_time": 0, "max_delay_from_master": 0, )"
       R"("receiver_timer_period": 0, "sink_timing_current_delay": 0, "sink_timing_average_delay": 0, )"
       R"("sink_timing_period": 0}})"},
      // The array is second in the text and last in the payload; the count does not limit it.
      {"/stream_controller/push_av_sync_unbuffered",
       timing(le_bytes{}.u32(9).u8(2).i32(-1).u32(0xFFFFFFFF).i64(-7))
           .i64(10).i64(-20).i64(30).i64(INT64_MAX).i64(50),
       R"({"decoded_frames_count": 9, "decoded_timestamps": [10, -20, 30, 9223372036854775807, 50], )"
       R"("need_more_frames": 2, "presented_frame_index": -1, "frame_consume_count": 4294967295, )"
       R"("next_push_time": -7, "timing": {"current_real_time": -1, "current_stream_time": 2, )"
       R"("max_delay_from_master": 3, "receiver_timer_period": 4, "sink_timing_current_delay": 5, )"
       R"("sink_timing_average_delay": 6, "sink_timing_period": -9223372036854775808}})"},
      {"/stream_controller/fragment_received",
       le_bytes{}.u8(255).u64(0x0102030405060708).u32(4000000000u).u16(5).u16(3).u32(1200),
       R"({"stream_index": 255, "packet_id": 72623859790382856, "timestamp": 4000000000, )"
       R"("fragment_index": 5, "count_fragments": 3, "payload_size": 1200})"},
      {"/stream_controller/frame_pushed_into_pipeline", ff(8).u8(7).u32(33).u32(65536),
       R"({"pipeline_ptr": 18446744073709551615, "stream_index": 7, "timestamp": 33, )"
       R"("payload_size": 65536})"},
      {"/stream_controller/frame_consumed_from_pipeline", ff(8).u8(200).u32(33),
       R"({"pipeline_ptr": 18446744073709551615, "stream_index": 200, "timestamp": 33})"},
      {"/stream_controller/frame_dropped_after_decode", ff(8).u8(200).u32(33),
       R"({"pipeline_ptr": 18446744073709551615, "stream_index": 200, "timestamp": 33})"},
      {"/stream_controller/frame_pushed_into_sink", ff(8).u8(200).u32(33),
       R"({"pipeline_ptr": 18446744073709551615, "stream_index": 200, "timestamp": 33})"},
      {"/stream_controller/released_acquired_stream_frames",
       le_bytes{}.u32(0xFFFFFFFF).i64(-100).i64(250).u32(4).u32(3),
       R"({"stream_index": 4294967295, "acquired_timestamp": -100, "released_timestamp": 250, )"
       R"("acquired_count": 4, "consumed_count": 3})"},
      {"/stream_controller/buffering_casting",
       le_bytes{}.u32(4294967295u).u32(2).i64(-3).i64(4).i64(5).u32(6).i64(7)
           .u32(8).i64(9).i64(-10).i64(11).i64(12).i64(-13),
       R"({"stream_index": 4294967295, "buffering_count_updates": 2, "frozen_real_time": -3, )"
       R"("frozen_stream_time": 4, "need_buffered_time": 5, "min_decoded_frames": 6, )"
       R"("min_decoded_time": 7, "available_frames": {"count_decoded_frames": 8, )"
       R"("oldest_decoded_timestamp": 9, "newest_decoded_timestamp": -10, )"
       R"("newest_buffered_timestamp": 11}, "have_buffred_time": 12, "have_decoded_time": -13})"},
      // The first 24 bytes of the payload above.
      {"/stream_controller/buffering_casting_no_decoded_frames",
       le_bytes{}.u32(4294967295u).u32(2).i64(-3).i64(4),
       R"({"stream_index": 4294967295, "buffering_count_updates": 2, "frozen_real_time": -3, )"
       R"("frozen_stream_time": 4})"},
  };
  // Unsigned maxima print as unsigned and signed values print with their sign; 0x0102030405060708
  // prints as 72623859790382856, the decimal of that constant.
  expect_texts(cases);
}

TEST(CoreTexts, StreamSocketAndTcpRecords) {
  // Sixteen connection bytes: a caller-chosen first value, then 640.
  const auto connection = [](uint64_t first) { return le_bytes{}.u64(first).u64(640); };
  // Stream-socket transfer without its trailing error value: count, sum of 300, sizes 100 and 200
  // followed by eight zero sizes, then 250 transferred bytes; 116 bytes before the eight-byte
  // error appended per case.
  const auto transfer = [&](uint32_t count) {
    le_bytes b = connection(812).u32(count).u64(300).u64(100).u64(200);
    // The fill supplies the remaining eight of the ten fixed sizes, so the array always prints ten
    // entries whatever the count says.
    return b.fill(8 * 8, 0).u64(250);
  };
  // TCP message prefix: connection, length 52, type 3 and eight first bytes, 32 bytes in all;
  // received needs exactly this, sent needs eight more.
  const auto message = [&] {
    return connection(720).u32(52).u32(3).u8(1).u8(2).u8(3).u8(4).u8(5).u8(6).u8(7).u8(8);
  };
  // Counts of 2 and 12 both print all ten sizes: the count neither shortens the array nor is
  // checked against its length.
  const text_case cases[] = {
      {"/stream_sockets/recv_scatter", transfer(2).u64(0),
       R"({"connection": {"socket": 812, "ptr": 640}, "buffers": {"count": 2, "sum_bytes": 300, )"
       R"("sizes": [100, 200, 0, 0, 0, 0, 0, 0, 0, 0]}, "transferred_bytes": 250, "error": 0})"},
      {"/stream_sockets/send_gather", transfer(12).u64(UINT64_MAX),
       R"({"connection": {"socket": 812, "ptr": 640}, "buffers": {"count": 12, "sum_bytes": 300, )"
       R"("sizes": [100, 200, 0, 0, 0, 0, 0, 0, 0, 0]}, "transferred_bytes": 250, )"
       R"("error": 18446744073709551615})"},
      {"/stream_sockets/nacl_send_buffer_pop",
       connection(812).u32(0).u32(150).u32(512).u32(100).u32(50).u32(512).i32(-100),
       R"({"connection": {"socket": 812, "ptr": 640}, "before": {"start_offset": 0, "size": 150, )"
       R"("capacity": 512}, "after": {"start_offset": 100, "size": 50, "capacity": 512}, )"
       R"("delta_bytes": -100})"},
      {"/stream_sockets/nacl_send_buffer_push",
       connection(1).u32(1).u32(2).u32(3).u32(4).u32(5).u32(6).i32(-1),
       R"({"connection": {"socket": 1, "ptr": 640}, "before": {"start_offset": 1, "size": 2, )"
       R"("capacity": 3}, "after": {"start_offset": 4, "size": 5, "capacity": 6}, )"
       R"("delta_bytes": -1})"},
      {"/stream_sockets/connection_socket_is_ready", connection(812).u32(1).u8(1).u8(0).u8(0),
       R"({"connection": {"socket": 812, "ptr": 640}, "epoll_flags": 1, "is_readable": 1, )"
       R"("is_writable": 0, "has_exception": 0})"},
      {"/stream_sockets/listening_socket_is_ready",
       connection(812).u32(0x80000001u).u8(255).u8(2).u8(1),
       R"({"connection": {"socket": 812, "ptr": 640}, "epoll_flags": 2147483649, "is_readable": 255, )"
       R"("is_writable": 2, "has_exception": 1})"},
      {"/tcp_network/sent", message().u64(96),
       R"({"connection": {"socks_ptr": 720, "ptr": 640}, "message": {"length": 52, "type": 3, )"
       R"("first_bytes": [1, 2, 3, 4, 5, 6, 7, 8]}, "send_queue_sum_bytes": 96})"},
      {"/tcp_network/received", message(),
       R"({"connection": {"socks_ptr": 720, "ptr": 640}, "message": {"length": 52, "type": 3, )"
       R"("first_bytes": [1, 2, 3, 4, 5, 6, 7, 8]}})"},
      {"/tcp_network/sent", message(), nullptr},
      {"/tcp_network/received", connection(720).u32(4).u32(0).u8(0).u8(128).u8(255).fill(5, 9),
       R"({"connection": {"socks_ptr": 720, "ptr": 640}, "message": {"length": 4, "type": 0, )"
       R"("first_bytes": [0, 128, 255, 9, 9, 9, 9, 9]}})"},
  };
  // A 32-byte payload under the sent name is too short by its queue total and gives no record,
  // while the same bytes decode as received.
  expect_texts(cases);
}

// The printer is called once per literal piece and once per formatted value, so separators, braces
// and brackets of nested records and arrays each appear as their own call.
TEST(CorePrint, NestedRecordsAndArraysWriteOnePiecePerCall) {
  // A 32-byte received payload whose last first byte is 255, to show the byte format prints it
  // unsigned.
  const le_bytes payload =
      le_bytes{}.u64(720).u64(640).u32(52).u32(3).u8(1).u8(2).u8(3).u8(4).u8(5).u8(6).u8(7).u8(255);
  // Decode, print and release are called directly here rather than through `run`, so the printer's
  // individual calls can be inspected.
  standing_iterator it(payload.bytes());
  counting_allocator alloc;
  const sv_event_allocator a = alloc.as_allocator();
  const sv_event_descriptor& d = registered("/tcp_network/received");
  // Decode must succeed: 32 bytes is the whole received payload.
  void* record = d.decode(it.object(), &a);
  ASSERT_NE(record, nullptr);
  recording_printer printer;
  const sv_event_printer p = printer.as_printer();
  d.print(record, &p);
  d.release(record, &a);
  // Formatted calls show the format followed by its value: 64-bit connection fields use %llu, the
  // 32-bit length and type %u, and each array byte %hhu.
  EXPECT_THAT(printer.calls,
              ElementsAre("{", "\"connection\": ", "{", "\"socks_ptr\": ", "%llu|720", ", ",
                          "\"ptr\": ", "%llu|640", "}", ", ", "\"message\": ", "{", "\"length\": ",
                          "%u|52", ", ", "\"type\": ", "%u|3", ", ", "\"first_bytes\": ", "[",
                          "%hhu|1", ", ", "%hhu|2", ", ", "%hhu|3", ", ", "%hhu|4", ", ", "%hhu|5",
                          ", ", "%hhu|6", ", ", "%hhu|7", ", ", "%hhu|255", "]", "}", "}"));
  // One block for the record, returned once by release; print takes nothing from the allocator.
  EXPECT_EQ(alloc.allocations, 1);
  EXPECT_EQ(alloc.frees, 1);
}

}  // namespace
