// The shared decode/print rules, on small records made for the purpose.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "events/record.hpp"
#include "support/decode_host.hpp"
#include "support/le_bytes.hpp"

namespace sv::events::test_records {

// Here list is an array, so in the payload it follows tail even though it is declared before it.
struct inner {
  uint8_t tag;
  uint16_t list[2];  // an array: read after `tail`
  uint32_t tail;
};
// Arrays in two places: the outer one comes last in the payload, after the
// nested record, which applies the same rule inside its own span.
struct outer {
  uint32_t head;
  int64_t values[2];
  bool8 flag;
  inner nested;
};
struct scalars {
  uint8_t u8;
  uint16_t u16;
  uint32_t u32;
  uint64_t u64;
  int32_t i32;
  int64_t i64;
  bool8 b8;
  float64 f64;
};
struct range {
  uint16_t count;
  uint32_t first_timestamp;
  uint32_t last_timestamp;
};

// Each fields_of overload is chosen by pointer type and lists members in declaration order. The
// printed text follows this order, while the payload places arrays after the other members.
constexpr auto fields_of(const inner*) {
  return std::tuple{SV_FIELD(inner, tag), SV_FIELD(inner, list), SV_FIELD(inner, tail)};
}
constexpr auto fields_of(const outer*) {
  return std::tuple{SV_FIELD(outer, head), SV_FIELD(outer, values), SV_FIELD(outer, flag),
                    SV_FIELD(outer, nested)};
}
constexpr auto fields_of(const scalars*) {
  return std::tuple{SV_FIELD(scalars, u8),  SV_FIELD(scalars, u16), SV_FIELD(scalars, u32),
                    SV_FIELD(scalars, u64), SV_FIELD(scalars, i32), SV_FIELD(scalars, i64),
                    SV_FIELD(scalars, b8),  SV_FIELD(scalars, f64)};
}
constexpr auto fields_of(const range*) {
  return std::tuple{SV_FIELD(range, count), SV_FIELD(range, first_timestamp),
                    SV_FIELD(range, last_timestamp)};
}
// Member sizes sum to 30: head 4, values 16, flag 1, and nested 1 + 4 + 4 = 9. The payload is
// packed, with no padding between members.
static_assert(well_described<outer, 4 + 16 + 1 + 1 + 4 + 4>());
// The scalar members sum to 36 payload bytes.
static_assert(well_described<scalars, 1 + 2 + 4 + 8 + 4 + 8 + 1 + 8>());

}  // namespace sv::events::test_records

namespace {

using namespace sv::events::test_records;
using sv::test::counting_allocator;
using sv::test::decode_and_print;
using sv::test::le_bytes;
using testing::ElementsAre;

const sv_event_descriptor outer_event = sv::events::event<outer>("/test/outer");
const sv_event_descriptor scalars_event = sv::events::event<scalars>("/test/scalars");

// head, flag, then nested {tag, tail, list[2]}, and the outer array last.
const le_bytes outer_payload = le_bytes{}
                                   .u32(0x01020304)
                                   .u8(2)
                                   .u8(9)
                                   .u32(70000)
                                   .u16(1)
                                   .u16(65535)
                                   .i64(-5)
                                   .i64(INT64_MAX);

// Print order follows declaration, so values is printed before flag even though it is read last.
// head 0x01020304 prints as 16909060.
TEST(RecordDecode, ArraysComeAfterTheOtherMembersOfTheirOwnRecord) {
  counting_allocator alloc;
  EXPECT_EQ(decode_and_print(outer_event, outer_payload.bytes(), alloc),
            "{\"head\": 16909060, \"values\": [-5, 9223372036854775807], \"flag\": 2, "
            "\"nested\": {\"tag\": 9, \"list\": [1, 65535], \"tail\": 70000}}");
}

// Each case gives its payload, whether decode succeeds, and the allocation and free counts
// expected. Only a non-empty payload of at least the 30-byte layout succeeds; extra bytes are
// ignored.
TEST(RecordDecode, PayloadLengthDecidesBetweenRecordAndNull) {
  struct length_case {
    const char* what;
    std::vector<uint8_t> payload;
    bool decodes;
    int allocations, frees;
  };
  std::vector<uint8_t> longer = outer_payload.bytes();
  longer.push_back(0xEE);
  // Dropping 9 of the 30 bytes leaves 21, which ends 7 bytes into values, the trailing 16-byte
  // array. A one-byte payload still allocates and then frees; an empty one allocates nothing.
  const length_case cases[] = {
      {"exact", outer_payload.bytes(), true, 1, 1},
      {"one longer", longer, true, 1, 1},
      {"one shorter", outer_payload.drop_last(1).bytes(), false, 1, 1},
      {"ends inside the last array", outer_payload.drop_last(9).bytes(), false, 1, 1},
      {"one byte", {1}, false, 1, 1},
      {"empty", {}, false, 0, 0},
  };
  counting_allocator reference;
  // The exact payload's text is the reference every successful case must reproduce.
  const auto expected = decode_and_print(outer_event, outer_payload.bytes(), reference);
  for (const auto& c : cases) {
    counting_allocator alloc;
    const auto text = decode_and_print(outer_event, c.payload, alloc);
    EXPECT_EQ(text.has_value(), c.decodes) << c.what;
    if (c.decodes) {
      EXPECT_EQ(text, expected) << c.what;
    }
    EXPECT_EQ(alloc.allocations, c.allocations) << c.what;
    EXPECT_EQ(alloc.frees, c.frees) << c.what;
    if (alloc.allocations == 1) {
      // The block is always sizeof(outer), not the payload length.
      EXPECT_EQ(alloc.sizes[0], sizeof(outer)) << c.what;
    }
  }
}

TEST(RecordDecode, NullPayloadAndFailedAllocationGiveNullWithoutFreeing) {
  counting_allocator alloc;
  const sv_event_allocator a = alloc.as_allocator();
  {
    // Null data with a nonzero size returns null before allocating.
    sv::test::standing_iterator null_data(nullptr, static_cast<uint32_t>(outer_payload.size()));
    EXPECT_EQ(outer_event.decode(null_data.object(), &a), nullptr);
    EXPECT_EQ(alloc.allocations, 0);
  }
  // With a failing allocator, one allocation is attempted and no free follows. Releasing null
  // afterwards frees nothing either.
  alloc.fail = true;
  sv::test::standing_iterator it(outer_payload.bytes());
  EXPECT_EQ(outer_event.decode(it.object(), &a), nullptr);
  EXPECT_EQ(alloc.allocations, 1);
  EXPECT_EQ(alloc.frees, 0);
  outer_event.release(nullptr, &a);
  EXPECT_EQ(alloc.frees, 0);
}

// A short payload must free the one block it allocated, and that block must be non-null.
TEST(RecordDecode, ShortPayloadFreesTheBlockItAllocated) {
  counting_allocator alloc;
  const sv_event_allocator a = alloc.as_allocator();
  sv::test::standing_iterator it(outer_payload.drop_last(1).bytes());
  (void)outer_event.decode(it.object(), &a);
  ASSERT_EQ(alloc.frees, 1);
  EXPECT_EQ(alloc.sizes.size(), 1u);
  EXPECT_NE(alloc.freed[0], nullptr);
}

TEST(RecordDecode, BytesNoMemberCoversAreZero) {
  // The allocator fills blocks with 0xA5; every padding byte must be zeroed.
  std::vector<uint8_t> ones(64, 0xFF);
  counting_allocator alloc;
  const sv_event_allocator a = alloc.as_allocator();
  sv::test::standing_iterator it(ones);
  auto* record = static_cast<unsigned char*>(outer_event.decode(it.object(), &a));
  ASSERT_NE(record, nullptr);
  // expected is zeroed before its members are set, so its padding is zero. The memcmp then also
  // requires the decoder to zero padding in the poisoned block.
  outer expected;
  std::memset(&expected, 0, sizeof expected);
  expected.head = UINT32_MAX;
  std::memset(expected.values, 0xFF, sizeof expected.values);
  // A bool8 keeps the raw byte, so 0xFF is stored unchanged rather than reduced to 1.
  expected.flag = 0xFF;
  expected.nested.tag = 0xFF;
  std::memset(expected.nested.list, 0xFF, sizeof expected.nested.list);
  expected.nested.tail = UINT32_MAX;
  EXPECT_EQ(std::memcmp(record, &expected, sizeof expected), 0);
  outer_event.release(record, &a);
}

TEST(RecordPrint, EachTypeHasItsFormatAndNeverASignItDoesNotHave) {
  // 28 bytes of 0xFF cover the integer and bool8 members, then the f64 follows. Unsigned members
  // print their full range and signed ones print -1.
  const le_bytes all_ones = le_bytes{}.fill(1 + 2 + 4 + 8 + 4 + 8 + 1, 0xFF).f64(1.5e6);
  counting_allocator alloc;
  EXPECT_EQ(decode_and_print(scalars_event, all_ones.bytes(), alloc),
            "{\"u8\": 255, \"u16\": 65535, \"u32\": 4294967295, \"u64\": 18446744073709551615, "
            "\"i32\": -1, \"i64\": -1, \"b8\": 255, \"f64\": 1.5e+06}");
  const le_bytes mixed =
      le_bytes{}.u8(0).u16(0x0102).u32(0x01020304).u64(0x0102030405060708).i32(-2).i64(INT64_MIN).u8(2).f64(0);
  EXPECT_EQ(decode_and_print(scalars_event, mixed.bytes(), alloc),
            "{\"u8\": 0, \"u16\": 258, \"u32\": 16909060, \"u64\": 72623859790382856, "
            "\"i32\": -2, \"i64\": -9223372036854775808, \"b8\": 2, \"f64\": 0}");
}

TEST(RecordPrint, OneWritePerLiteralAndPerValue) {
  sv::test::recording_printer out;
  // print_record writes a record directly, without a decode, one write per literal and one per
  // value.
  sv::events::print_record(out.as_printer(), range{3, 10, 20});
  EXPECT_THAT(out.calls, ElementsAre("{", "\"count\": ", "%hu|3", ", ", "\"first_timestamp\": ",
                                     "%u|10", ", ", "\"last_timestamp\": ", "%u|20", "}"));
  EXPECT_EQ(out.text, "{\"count\": 3, \"first_timestamp\": 10, \"last_timestamp\": 20}");
}

// The array gets its own brackets, with ", " between elements, each element written with its own
// format.
TEST(RecordPrint, ArraysAndNestedRecordsWritePieceByPiece) {
  sv::test::recording_printer out;
  const inner value{7, {1, 2}, 3};
  sv::events::print_record(out.as_printer(), value);
  EXPECT_THAT(out.calls, ElementsAre("{", "\"tag\": ", "%hhu|7", ", ", "\"list\": ", "[", "%hu|1", ", ",
                                     "%hu|2", "]", ", ", "\"tail\": ", "%u|3", "}"));
}

// The printer receives exactly the argument types the formats promise: a
// printer that reads them back with va_arg sees the right values.
TEST(RecordPrint, VariadicArgumentsHaveThePromisedTypes) {
  // Each value is read back with va_arg as the type a variadic argument arrives as. u8 and u16 are
  // promoted to int, so %hhu and %hu read an int. A format not matched pushes nothing, so the
  // eight expected entries also show that every member used one of these formats.
  struct typed_printer {
    std::vector<std::string> seen;
    static void write(void* self, const char* format, ...) {
      auto& p = *static_cast<typed_printer*>(self);
      va_list args;
      va_start(args, format);
      const std::string f = format;
      if (f == "%hhu" || f == "%hu" || f == "%i") p.seen.push_back(std::to_string(va_arg(args, int)));
      else if (f == "%u") p.seen.push_back(std::to_string(va_arg(args, unsigned)));
      else if (f == "%llu") p.seen.push_back(std::to_string(va_arg(args, unsigned long long)));
      else if (f == "%lli") p.seen.push_back(std::to_string(va_arg(args, long long)));
      else if (f == "%g") p.seen.push_back(std::to_string(va_arg(args, double)));
      va_end(args);
    }
  } printer;
  const sv_event_printer p{&printer, &typed_printer::write};
  // The double 0.5 goes through std::to_string, which gives "0.500000".
  sv::events::print_record(p, scalars{200, 60000, 4000000000u, UINT64_MAX, -7, -8, 1, 0.5});
  EXPECT_THAT(printer.seen, ElementsAre("200", "60000", "4000000000", "18446744073709551615", "-7",
                                        "-8", "1", "0.500000"));
}

}  // namespace
