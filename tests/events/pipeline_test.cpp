/*
 * Tests the pipeline event table against its layouts. It checks each descriptor's name and minimal
 * payload length in table order, the JSON text each record type prints, the one-write-per-piece
 * call sequence of a nested record, and that two names sharing a layout get separate descriptors
 * with the same operations. Records go through the shared host helpers: decode_and_print decodes
 * with a counting allocator, prints, releases, and returns nullopt when decode fails. Comparing
 * allocation and free counts shows whether a failed decode returned its block.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "events/core/pipeline.hpp"
#include "support/decode_host.hpp"
#include "support/le_bytes.hpp"

namespace {

using sv::events::core::pipeline_events;
using sv::test::counting_allocator;
using sv::test::decode_and_print;
using sv::test::le_bytes;

// Finds a descriptor by name. An unknown name throws runtime_error, so a mistyped name fails the
// test instead of yielding a dangling reference.
const sv_event_descriptor& descriptor(const std::string& name) {
  for (const auto& d : pipeline_events)
    if (name == d.name) return d;
  throw std::runtime_error("no descriptor " + name);
}

// Minimal payload sizes of the seven events, in registration order.
TEST(PipelineEvents, ShortExactAndLongPayloads) {
  // Lengths follow the layouts. The module part is u64 + u8 = 9. released_output adds a u32,
  // giving 13. A frame range is u16 + u32 + u32 = 10, so acquired_input is 19 and released_input,
  // with two ranges, is 29.
  const std::pair<const char*, std::size_t> sizes[] = {
      {"/pipeline/acquired_output", 9},  {"/pipeline/acquire_output_failed", 9},
      {"/pipeline/released_output", 13}, {"/pipeline/acquired_input", 19},
      {"/pipeline/acquire_input_failed", 9}, {"/pipeline/released_input", 29},
      {"/pipeline/undid_acquire_output", 9}};
  // The table must also be in this order, since entry i is compared by position as well as by
  // name.
  ASSERT_EQ(std::size(pipeline_events), std::size(sizes));
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    const auto [name, size] = sizes[i];
    const sv_event_descriptor& d = pipeline_events[i];
    EXPECT_STREQ(d.name, name);
    const le_bytes exact = le_bytes{}.fill(size, 0x81);
    counting_allocator alloc;
    const auto text = decode_and_print(d, exact.bytes(), alloc);
    ASSERT_TRUE(text.has_value()) << name;
    // Four trailing zero bytes must leave the text unchanged, so bytes past the layout are
    // ignored.
    EXPECT_EQ(decode_and_print(d, le_bytes{exact}.fill(4, 0x00).bytes(), alloc), text) << name;
    counting_allocator short_alloc;
    // One byte short still allocates once and must free that block before returning nothing.
    EXPECT_EQ(decode_and_print(d, exact.drop_last(1).bytes(), short_alloc), std::nullopt) << name;
    EXPECT_EQ(short_alloc.allocations, 1) << name;
    EXPECT_EQ(short_alloc.frees, 1) << name;
  }
}

TEST(PipelineEvents, TextsOfEveryRecordType) {
  // Builds the 9-byte module part, pipeline 640 with the given index. Each case appends its own
  // fields.
  const auto module = [](uint8_t index) { return le_bytes{}.u64(640).u8(index); };
  struct text_case {
    const char* name;
    le_bytes payload;
    const char* text;
  };
  const text_case cases[] = {
      {"/pipeline/undid_acquire_output", module(2), R"({"pipeline_ptr": 640, "module_index": 2})"},
      {"/pipeline/released_output", module(2).u32(400),
       R"({"module": {"pipeline_ptr": 640, "module_index": 2}, "timestamp": 400})"},
      {"/pipeline/acquired_input", module(0).u16(3).u32(100).u32(166),
       R"({"module": {"pipeline_ptr": 640, "module_index": 0}, "frames": {"count": 3, "first_timestamp": 100, "last_timestamp": 166}})"},
      {"/pipeline/released_input", module(1).u16(2).u32(100).u32(133).u16(1).u32(166).u32(166),
       R"({"module": {"pipeline_ptr": 640, "module_index": 1}, "consumed_frames": {"count": 2, "first_timestamp": 100, "last_timestamp": 133}, "unconsumed_frames": {"count": 1, "first_timestamp": 166, "last_timestamp": 166}})"},
      // Widest values: no sign where the type has none.
      {"/pipeline/acquired_output", le_bytes{}.u64(UINT64_MAX).u8(255),
       R"({"pipeline_ptr": 18446744073709551615, "module_index": 255})"},
  };
  // Each text must match exactly and must also parse as JSON. The ASSERT before the parse stops a
  // case whose decode failed, so *text is read only when it holds a value.
  for (const auto& c : cases) {
    counting_allocator alloc;
    const auto text = decode_and_print(descriptor(c.name), c.payload.bytes(), alloc);
    EXPECT_EQ(text, c.text) << c.name;
    ASSERT_TRUE(text.has_value()) << c.name;
    EXPECT_TRUE(nlohmann::json::accept(*text)) << *text;
  }
}

TEST(PipelineEvents, NestedRecordsWriteOneCallPerPiece) {
  // 8 + 1 + 4 = 13 bytes, the released_output length.
  const le_bytes payload = le_bytes{}.u64(640).u8(2).u32(400);
  sv::test::standing_iterator it(payload.bytes());
  counting_allocator alloc;
  const sv_event_allocator a = alloc.as_allocator();
  const sv_event_descriptor& d = descriptor("/pipeline/released_output");
  void* record = d.decode(it.object(), &a);
  ASSERT_NE(record, nullptr);
  sv::test::recording_printer out;
  const sv_event_printer p = out.as_printer();
  d.print(record, &p);
  d.release(record, &a);
  // The nested module opens and closes its own braces. The u64 pointer uses %llu and the u8 index
  // uses %hhu.
  EXPECT_THAT(out.calls,
              testing::ElementsAre("{", "\"module\": ", "{", "\"pipeline_ptr\": ", "%llu|640", ", ",
                                   "\"module_index\": ", "%hhu|2", "}", ", ", "\"timestamp\": ",
                                   "%u|400", "}"));
  EXPECT_EQ(alloc.frees, 1);
}

// Two names with one layout must be distinct descriptors whose three function pointers are equal.
// The same 9-byte payload must print the same text under either descriptor.
TEST(PipelineEvents, NamesSharingALayoutHaveOwnDescriptorsWithSharedOperations) {
  const auto& a = descriptor("/pipeline/acquire_input_failed");
  const auto& b = descriptor("/pipeline/undid_acquire_output");
  EXPECT_NE(&a, &b);
  EXPECT_EQ(a.decode, b.decode);
  EXPECT_EQ(a.release, b.release);
  EXPECT_EQ(a.print, b.print);
  const le_bytes payload = le_bytes{}.u64(0x1122334455667788).u8(7);
  counting_allocator alloc;
  EXPECT_EQ(decode_and_print(a, payload.bytes(), alloc), decode_and_print(b, payload.bytes(), alloc));
}

}  // namespace
