// The module catalogue from inside: registration, payload lengths of every
// descriptor, the two copy events' shared operations and the write calls of a
// nested timestamp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "events/voruvadada/av_streams.hpp"
#include "events/voruvadada/media_track.hpp"
#include "events/voruvadada/stream_flow.hpp"
#include "support/decode_host.hpp"
#include "support/event_host.hpp"
#include "support/fake_source.hpp"
#include "support/le_bytes.hpp"
#include "support/recording_logger.hpp"
#include "sv/sv.h"

namespace {

using sv::test::counting_allocator;
using sv::test::le_bytes;
using sv::test::recording_printer;
using testing::ElementsAre;

// The whole catalogue, in registration order.
std::vector<const sv_event_descriptor*> catalogue() {
  using namespace sv::events::module;
  // Each table's descriptors are taken by address, in the order they are registered, so the
  // pointers compare equal to what find_descriptor returns after registration.
  std::vector<const sv_event_descriptor*> all;
  for (const auto& d : media_track_events) all.push_back(&d);
  for (const auto& d : stream_flow_events) all.push_back(&d);
  for (const auto& d : av_stream_events) all.push_back(&d);
  return all;
}

// Linear strcmp search over the catalogue. Returns null when no name matches, and callers assert
// against that.
const sv_event_descriptor* descriptor_named(const char* name) {
  for (const sv_event_descriptor* d : catalogue())
    if (std::strcmp(d->name, name) == 0) return d;
  return nullptr;
}

using sv::test::standing_iterator;
using tracking_allocator = counting_allocator;

// Returns only the concatenated text of a record's print. It is used to show that two records
// decoded from different payloads print the same.
std::string print_text(const sv_event_descriptor* d, const void* record) {
  recording_printer out;
  const sv_event_printer printer = out.as_printer();
  d->print(record, &printer);
  return out.text;
}

// Decodes, prints and releases one record, and returns the individual write calls. If decode
// fails, EXPECT_NE records the failure and the empty list returned makes any expected-calls
// comparison fail as well.
std::vector<std::string> print_calls(const sv_event_descriptor* d, const std::vector<uint8_t>& bytes) {
  counting_allocator alloc;
  const sv_event_allocator allocator = alloc.as_allocator();
  standing_iterator it(bytes);
  void* record = d->decode(it.object(), &allocator);
  EXPECT_NE(record, nullptr);
  if (record == nullptr) return {};
  recording_printer out;
  const sv_event_printer printer = out.as_printer();
  d->print(record, &printer);
  d->release(record, &allocator);
  return out.calls;
}

// ---- Registration ------------------------------------------------------------

class ModuleRegistration : public testing::Test {
 protected:
  // SetUp builds a buffer iterator over the fake source. The ASSERT stops the test when creation
  // left no object behind.
  void SetUp() override {
    const sv_buffer_source s = source_.as_source();
    sv_buffer_iterator_create(&s, &it_);
    ASSERT_NE(it_.object, nullptr);
  }
  void TearDown() override { it_.destroy(it_.object); }

  // Returns the descriptor the iterator holds under a name, or null when the name is unbound.
  const sv_event_descriptor* find(const char* name) { return it_.find_descriptor(it_.object, name); }

  sv::test::recording_logger log_;
  // Members are built in declaration order, so log_ exists before installed_ points the global
  // logger at it, and both exist before SetUp creates the iterator.
  sv::test::scoped_logger installed_{&log_.logger};  // before create: the iterator captures it
  sv::test::fake_source source_;
  sv_iterator_interface it_{};
};

// Registration depends on the exact type name. Case changes, a trailing space, a prefix, an empty
// name and a doubled name all bind nothing and log nothing. Only "buffer" binds every catalogue
// descriptor, each to its own address.
TEST_F(ModuleRegistration, OnlyTheExactTypeNameRegisters) {
  for (const char* type_name : {"Buffer", "buffer ", "buf", "", "bufferbuffer"}) {
    zizarurar_register_events(it_.object, type_name);
  }
  zizarurar_register_events(it_.object, nullptr);  // no type name at all: nothing to do
  for (const sv_event_descriptor* d : catalogue()) EXPECT_EQ(find(d->name), nullptr) << d->name;
  EXPECT_TRUE(log_.messages.empty());

  zizarurar_register_events(it_.object, "buffer");
  const auto all = catalogue();
  // Thirteen descriptors come from the three tables together. kLayoutLengths must list the same
  // number.
  ASSERT_EQ(all.size(), 13u);
  for (const sv_event_descriptor* d : all) EXPECT_EQ(find(d->name), d) << d->name;
  EXPECT_TRUE(log_.messages.empty());
}

// A second registration logs one error per descriptor, in catalogue order. Each binding stays the
// same, so every message shows the same pointer as both the new and the previous data.
TEST_F(ModuleRegistration, SecondCallLogsEveryNameInCatalogueOrderAndKeepsTheBindings) {
  zizarurar_register_events(it_.object, "buffer");
  zizarurar_register_events(it_.object, "buffer");

  const auto all = catalogue();
  ASSERT_EQ(log_.messages.size(), all.size());
  EXPECT_THAT(log_.messages.front().message, testing::HasSubstr("'/media_track/frame_produced'"));
  EXPECT_THAT(log_.messages.back().message, testing::HasSubstr("'/audio_encoder_opus/encoded'"));
  // For each descriptor, the message text, severity, tag, reporting function and source line must
  // all match, and the lookup must still return the catalogue's own descriptor.
  for (std::size_t i = 0; i < all.size(); ++i) {
    char expected[256];
    std::snprintf(expected, sizeof expected,
                  "attempting to register event '%s' with data %p, previously registered with %p",
                  all[i]->name, static_cast<const void*>(all[i]), static_cast<const void*>(all[i]));
    const auto& m = log_.messages[i];
    EXPECT_EQ(m.message, expected);
    EXPECT_EQ(m.severity, SV_SEVERITY_ERROR);
    EXPECT_EQ(m.tag, "buffer_iterator");
    EXPECT_EQ(m.function, "sv_buffer_iterator_register_event");
    EXPECT_EQ(m.line, 70);
    EXPECT_EQ(find(all[i]->name), all[i]);
  }
}

// The host binds one catalogue name first, with a descriptor whose operations are null.
// Registration then logs exactly one error for that name and rebinds it to the catalogue
// descriptor, and the other twelve register silently.
TEST_F(ModuleRegistration, ANameBoundAlreadyIsReboundAndTheRestStillRegister) {
  const sv_event_descriptor host{"/stream_flow/encode", nullptr, nullptr, nullptr};
  sv_buffer_iterator_register_event(it_.object, &host);
  zizarurar_register_events(it_.object, "buffer");

  ASSERT_EQ(log_.messages.size(), 1u);
  EXPECT_THAT(log_.messages[0].message, testing::HasSubstr("'/stream_flow/encode'"));
  char previous[32];
  // The host address is formatted with %p, the same way the log message prints the previous
  // binding. EndsWith therefore checks that the message names the host descriptor as the one
  // replaced.
  std::snprintf(previous, sizeof previous, "%p", static_cast<const void*>(&host));
  EXPECT_THAT(log_.messages[0].message, testing::EndsWith(previous));
  for (const sv_event_descriptor* d : catalogue()) EXPECT_EQ(find(d->name), d) << d->name;
}

// ---- Payload lengths ---------------------------------------------------------

struct layout_length {
  const char* name;
  uint32_t size;
};
// The exact payload length in bytes of each event, in catalogue order. The first assertion of the
// test below ties its count to the catalogue.
constexpr layout_length kLayoutLengths[] = {
    {"/media_track/frame_produced", 21},      {"/media_track/frame_skipped", 13},
    {"/media_track/frame_failed", 5},         {"/media_track/timestamp_fixed", 77},
    {"/stream_flow/on_track_frame", 13},      {"/stream_flow/on_encoder_frame", 9},
    {"/stream_flow/on_bitstream_buffer", 17}, {"/stream_flow/encode", 13},
    {"/audio_stream/frame_produced", 15},     {"/audio_stream/frame_copied", 12},
    {"/video_stream/frame_produced", 17},     {"/video_stream/frame_copied", 12},
    {"/audio_encoder_opus/encoded", 16},
};

// For each event: the exact length and one byte more decode to identical records; one byte short
// allocates once and frees that block; no data allocates nothing; a failing allocator yields null
// with no free; an all-zero payload yields an all-zero block.
TEST(ModulePayloads, EveryEventNeedsExactlyItsLayoutLength) {
  ASSERT_EQ(std::size(kLayoutLengths), catalogue().size());
  for (const auto& [name, size] : kLayoutLengths) {
    SCOPED_TRACE(name);
    const sv_event_descriptor* d = descriptor_named(name);
    ASSERT_NE(d, nullptr);
    std::vector<uint8_t> payload;
    // Builds size + 1 varying bytes (i runs up to size inclusive), so the longer iterator has one
    // real extra byte to ignore.
    for (uint32_t i = 0; i <= size; ++i) payload.push_back(static_cast<uint8_t>(0x3C + 0x9D * i));

    // Exact length, and one byte more: the same record, the same text.
    counting_allocator exact_alloc, long_alloc;
    const sv_event_allocator exact_a = exact_alloc.as_allocator(), long_a = long_alloc.as_allocator();
    standing_iterator exact_it(payload.data(), size), long_it(payload.data(), size + 1);
    void* exact = d->decode(exact_it.object(), &exact_a);
    void* longer = d->decode(long_it.object(), &long_a);
    ASSERT_NE(exact, nullptr);
    ASSERT_NE(longer, nullptr);
    // Equal allocation sizes show the block size does not depend on payload length. The memcmp
    // over that size then compares the whole record, padding included.
    ASSERT_EQ(exact_alloc.sizes, long_alloc.sizes);
    EXPECT_EQ(std::memcmp(exact, longer, exact_alloc.sizes.at(0)), 0);
    EXPECT_EQ(print_text(d, exact), print_text(d, longer));
    d->release(exact, &exact_a);
    d->release(longer, &long_a);
    EXPECT_EQ(exact_alloc.frees, 1);
    EXPECT_EQ(long_alloc.frees, 1);

    // One byte short: the one block is given back, and nothing else happens.
    tracking_allocator short_alloc;
    const sv_event_allocator short_a = short_alloc.as_allocator();
    // Every listed size is at least 5, so size - 1 cannot wrap.
    standing_iterator short_it(payload.data(), size - 1);
    EXPECT_EQ(d->decode(short_it.object(), &short_a), nullptr);
    EXPECT_EQ(short_alloc.allocations, 1);
    ASSERT_EQ(short_alloc.frees, 1);
    // The freed pointer must be the one handed out, so the decoder returns its own block.
    EXPECT_EQ(short_alloc.freed.at(0), short_alloc.handed_out.at(0));

    // No payload: no allocation at all.
    counting_allocator none_alloc;
    const sv_event_allocator none_a = none_alloc.as_allocator();
    // Two ways to have no payload, data with zero length and null data with the full length. Both
    // must return null before any allocation.
    standing_iterator empty_it(payload.data(), 0), null_it(nullptr, size);
    EXPECT_EQ(d->decode(empty_it.object(), &none_a), nullptr);
    EXPECT_EQ(d->decode(null_it.object(), &none_a), nullptr);
    EXPECT_EQ(none_alloc.allocations, 0);

    // The host's allocator fails: null, and nothing to free.
    counting_allocator failing;
    failing.fail = true;
    const sv_event_allocator failing_a = failing.as_allocator();
    // The exact-length iterator is used again. One allocation is attempted, and after it fails
    // nothing is freed.
    EXPECT_EQ(d->decode(exact_it.object(), &failing_a), nullptr);
    EXPECT_EQ(failing.allocations, 1);
    EXPECT_EQ(failing.frees, 0);

    // An all-zero payload gives an all-zero block (padding too, though the
    // allocator hands out poisoned memory).
    const std::vector<uint8_t> zeros(size, 0);
    counting_allocator zero_alloc;
    const sv_event_allocator zero_a = zero_alloc.as_allocator();
    standing_iterator zero_it(zeros);
    void* zero = d->decode(zero_it.object(), &zero_a);
    ASSERT_NE(zero, nullptr);
    const std::vector<uint8_t> block(static_cast<uint8_t*>(zero),
                                     static_cast<uint8_t*>(zero) + zero_alloc.sizes.at(0));
    EXPECT_EQ(block, std::vector<uint8_t>(block.size(), 0));
    d->release(zero, &zero_a);
  }
}

TEST(ModulePayloads, ReleaseOfNullFreesNothing) {
  counting_allocator alloc;
  const sv_event_allocator a = alloc.as_allocator();
  // Release of null must be a no-op for every descriptor, so a failed decode's result can be
  // released unconditionally.
  for (const sv_event_descriptor* d : catalogue()) d->release(nullptr, &a);
  EXPECT_EQ(alloc.frees, 0);
}

// ---- Shared operations -------------------------------------------------------

TEST(ModuleDescriptors, CopyEventsShareDecodeAndReleaseButEachHasItsOwnPrint) {
  const sv_event_descriptor* audio = descriptor_named("/audio_stream/frame_copied");
  const sv_event_descriptor* video = descriptor_named("/video_stream/frame_copied");
  ASSERT_NE(audio, nullptr);
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(audio->decode, video->decode);
  EXPECT_EQ(audio->release, video->release);
  EXPECT_NE(audio->print, video->print);

  // Payload of i32 3, i32 -9, u32 2: 12 bytes, the listed length of both copy events.
  const auto payload = le_bytes{}.i32(3).i32(-9).u32(2).bytes();
  const auto audio_calls = print_calls(audio, payload);
  // The two print functions are different pointers but must emit identical calls. Each recorded
  // call is either a literal piece or "format|value".
  EXPECT_EQ(audio_calls, print_calls(video, payload));
  EXPECT_THAT(audio_calls, ElementsAre("{", "\"src_resource_id\": ", "%i|3", ", ",
                                       "\"dst_resource_id\": ", "%i|-9", ", ",
                                       "\"duration_ms\": ", "%u|2", "}"));

  // Every other event has operations of its own.
  std::set<decltype(sv_event_descriptor::decode)> decodes;
  std::set<decltype(sv_event_descriptor::print)> prints;
  for (const sv_event_descriptor* d : catalogue()) {
    decodes.insert(d->decode);
    prints.insert(d->print);
  }
  EXPECT_EQ(decodes.size(), 12u);
  EXPECT_EQ(prints.size(), 13u);
}

// ---- Write calls ---------------------------------------------------------------

TEST(ModulePrint, MediaTimestampIsANestedObjectWithItsTimeAsADouble) {
  // u8 + i32 + f64 + u32 + u32 is 1 + 4 + 8 + 4 + 4 = 21 bytes, the frame_produced length. The
  // three timestamp fields open their own braces inside the outer object.
  const auto payload = le_bytes{}.u8(0).i32(12).f64(2.5).u32(250).u32(248).bytes();
  EXPECT_THAT(print_calls(descriptor_named("/media_track/frame_produced"), payload),
              ElementsAre("{", "\"stream_index\": ", "%hhu|0", ", ", "\"resource_id\": ", "%i|12",
                          ", ", "\"timestamp\": ", "{", "\"stream_time_s\": ", "%g|2.5", ", ",
                          "\"real_time_ms\": ", "%u|250", ", ", "\"corrected_time_ms\": ", "%u|248",
                          "}", "}"));
}

TEST(ModulePrint, BareStreamTimeIsOneDoubleValue) {
  // 1 + 4 + 8 = 13 bytes, the frame_skipped length. The bare stream time prints with %g, so 1.5e6
  // appears as 1.5e+06.
  const auto payload = le_bytes{}.u8(1).i32(7).f64(1.5e6).bytes();
  EXPECT_THAT(print_calls(descriptor_named("/media_track/frame_skipped"), payload),
              ElementsAre("{", "\"stream_index\": ", "%hhu|1", ", ", "\"resource_id\": ", "%i|7",
                          ", ", "\"stream_time_s\": ", "%g|1.5e+06", "}"));
}

}  // namespace
