// The one reading of a printf conversion, and the readers that share it: a
// format means the same value (or the same refusal) to field capture, value
// capture and the compiled formats.
#include <gtest/gtest.h>

#include <cstdarg>
#include <limits>
#include <string>

#include "tools/record/conversion.hpp"
#include "tools/record/format_table.hpp"
#include "tools/record/record_fields.hpp"
#include "tools/record/record_values.hpp"

namespace svt {
namespace {

// take_value over a real argument list, as the printers see one.
field_value take(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const field_value v = take_value(read_conversion(format), args);
  va_end(args);
  return v;
}

constexpr auto U = value_type::unsigned_integer;
constexpr auto S = value_type::signed_integer;
constexpr auto R = value_type::real;

TEST(Conversion, ReadsTypeWidthArgumentAndExtent) {
  struct conversion_case {
    const char* format;
    conversion_kind kind;
    value_type type;
    int bits;
    int size;
    format_kind compiled;  // what the printers do with the format alone
  };
  const auto value = conversion_kind::value, no = conversion_kind::unsupported;
  const conversion_case cases[] = {
      {"%hhu", value, U, 8, 4, format_kind::u8},
      {"%hu", value, U, 16, 3, format_kind::u16},
      {"%u", value, U, 32, 2, format_kind::u32},
      {"%lu", value, U, 64, 3, format_kind::other},  // read as long: left to vsnprintf
      {"%llu", value, U, 64, 4, format_kind::u64},
      {"%x", value, U, 32, 2, format_kind::other},   // a value, but printed in hex
      {"%llX", value, U, 64, 4, format_kind::other},
      {"%hhi", value, S, 8, 4, format_kind::other},  // no compiled kind narrows signed values
      {"%hd", value, S, 16, 3, format_kind::other},
      {"%i", value, S, 32, 2, format_kind::i32},
      {"%d", value, S, 32, 2, format_kind::i32},
      {"%li", value, S, 64, 3, format_kind::other},
      {"%lld", value, S, 64, 4, format_kind::i64},
      {"%lli", value, S, 64, 4, format_kind::i64},
      {"%g", value, R, 64, 2, format_kind::f64},
      {"%lg", value, R, 64, 3, format_kind::other},
      {"%f", value, R, 64, 2, format_kind::other},
      {"%e", value, R, 64, 2, format_kind::other},
      {"%u, ", value, U, 32, 2, format_kind::other},  // more than the conversion
      {"%%", conversion_kind::percent, U, 0, 2, format_kind::other},
      // Refused: the argument list cannot be followed past these.
      {"%Lg", no, U, 0, 0, format_kind::other},
      {"%hg", no, U, 0, 0, format_kind::other},
      {"%llg", no, U, 0, 0, format_kind::other},
      {"%lllu", no, U, 0, 0, format_kind::other},
      {"%hhhu", no, U, 0, 0, format_kind::other},
      {"%5u", no, U, 0, 0, format_kind::other},
      {"%.3g", no, U, 0, 0, format_kind::other},
      {"%s", no, U, 0, 0, format_kind::other},
      {"%p", no, U, 0, 0, format_kind::other},
      {"%zu", no, U, 0, 0, format_kind::other},
      {"%", no, U, 0, 0, format_kind::other},
      {"%ll", no, U, 0, 0, format_kind::other},
  };
  for (const auto& k : cases) {
    const conversion c = read_conversion(k.format);
    EXPECT_EQ(c.kind, k.kind) << k.format;
    if (c.kind == conversion_kind::value) {
      EXPECT_EQ(c.type, k.type) << k.format;
      EXPECT_EQ(c.bits, k.bits) << k.format;
    }
    if (c.kind != conversion_kind::unsupported) {
      EXPECT_EQ(c.size, k.size) << k.format;
    }
    const std::string text = k.format;
    EXPECT_EQ(format_table::classify(k.format, text.size()).kind, k.compiled) << k.format;

    // Both captures take a value exactly where the reader sees one, and
    // refuse exactly what it refuses.
    const std::string piece = std::string("{\"k\": ") + k.format + "}";
    field_capture fields;
    value_capture values;
    for (const sv_event_printer* p : {&fields.printer(), &values.printer()}) {
      const char* format = p == &fields.printer() ? piece.c_str() : k.format;
      switch (c.read) {  // an argument of the type the conversion reads
        case value_read::double_: p->write(p->user_data, format, 1.0); break;
        case value_read::llong:
        case value_read::ullong: p->write(p->user_data, format, 1ull); break;
        case value_read::long_:
        case value_read::ulong: p->write(p->user_data, format, 1ul); break;
        default: p->write(p->user_data, format, 1); break;
      }
    }
    const bool refused = c.kind == conversion_kind::unsupported;
    EXPECT_EQ(values.ok(), !refused) << k.format;
    EXPECT_EQ(values.values().size(), c.is_value() ? 1u : 0u) << k.format;
    if (c.is_value() || refused) {  // "%%" puts a '%' where a record has no text
      EXPECT_EQ(fields.ok(), !refused) << piece;
      EXPECT_EQ(fields.fields().size(), c.is_value() ? 1u : 0u) << piece;
    }
    if (c.is_value()) {
      ASSERT_FALSE(values.values().empty()) << k.format;
      EXPECT_EQ(values.values()[0].type, k.type) << k.format;
      EXPECT_EQ(values.values()[0].bits, k.bits) << k.format;
    }
  }
}

TEST(Conversion, TakesTheValuePrintfWouldPrint) {
  EXPECT_EQ(take("%hhu", 300).u, 44u);  // the low byte, as printf narrows it
  EXPECT_EQ(take("%hu", 65537).u, 1u);
  EXPECT_EQ(take("%u", 4294967295u).u, 4294967295u);
  EXPECT_EQ(take("%llu", std::numeric_limits<unsigned long long>::max()).u, UINT64_MAX);
  EXPECT_EQ(take("%hhi", 255).i, -1);
  EXPECT_EQ(take("%hd", 32768).i, -32768);
  EXPECT_EQ(take("%i", -7).i, -7);
  EXPECT_EQ(take("%lld", std::numeric_limits<long long>::min()).i, INT64_MIN);
  EXPECT_EQ(take("%ld", -3l).i, -3);
  EXPECT_EQ(take("%g", 2.5).d, 2.5);
  EXPECT_EQ(take("%llX", 0xabcull).u, 0xabcu);
}

// Several values and literal percents in one piece: every reader stays in
// step with the argument list.
TEST(Conversion, ReadersFollowMixedPieces) {
  const char* piece = "{\"a%%\": %hhu, \"b\": %lli, \"c\": %g, \"d\": %x}";
  field_capture fields;
  fields.printer().write(fields.printer().user_data, piece, 257, -9ll, 0.5, 255u);
  value_capture values;
  values.printer().write(values.printer().user_data, piece, 257, -9ll, 0.5, 255u);
  ASSERT_TRUE(fields.ok());
  ASSERT_TRUE(values.ok());
  ASSERT_EQ(fields.fields().size(), 4u);
  ASSERT_EQ(values.values().size(), 4u);
  EXPECT_EQ(fields.fields()[0].path, "a%");
  EXPECT_EQ(values.values()[0].u, 1u);  // 257 as %hhu
  EXPECT_EQ(values.values()[1].i, -9);
  EXPECT_EQ(values.values()[2].d, 0.5);
  EXPECT_EQ(values.values()[3].u, 255u);
  EXPECT_EQ(fields.fields()[0].value.u, 1u);
  EXPECT_EQ(fields.fields()[1].value.i, -9);
  EXPECT_EQ(fields.fields()[2].value.d, 0.5);
  EXPECT_EQ(fields.fields()[3].value.u, 255u);
}

}  // namespace
}  // namespace svt
