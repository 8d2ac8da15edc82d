// The fast printers against vsnprintf, the text sink, and the JSON helpers.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <nlohmann/json.hpp>

#include "tools/record/printer.hpp"
#include "tools/support/decimal.hpp"
#include "tools/support/json_text.hpp"

namespace svt {
namespace {

// Sends one format and its arguments through both printers, each into its own string. The callers
// compare the two strings once, after every call, so a mismatch anywhere shows up as a single
// difference.
template <class... A> void both(std::string& fast, std::string& baseline, const char* format, A... args) {
  fast_write(&fast, format, args...);
  baseline_write(&baseline, format, args...);
}

// The integer values sit on the edges of each width. Under printf rules, %hhu prints 256 as 0 and
// -1 as 255, and %hu prints 65536 as 0. The fast path must narrow in the same way.
TEST(FastPrinter, MatchesVsnprintfForEveryFieldFormat) {
  std::string fast, baseline;
  for (int v : {0, 1, 127, 128, 255, 256, -1}) both(fast, baseline, "%hhu", v);
  for (int v : {0, 65535, 65536, -1}) both(fast, baseline, "%hu", v);
  for (unsigned v : {0u, 42u, 4294967295u}) both(fast, baseline, "%u", v);
  for (unsigned long long v : {0ull, 18446744073709551615ull}) both(fast, baseline, "%llu", v);
  for (int v : {0, -1, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()})
    both(fast, baseline, "%i", v);
  for (long long v : {0ll, -1ll, std::numeric_limits<long long>::min()}) both(fast, baseline, "%lli", v);
  // These values straddle the point where %g moves from fixed to exponent form. With six
  // significant digits, 0.0001 prints as "0.0001" but 1e-5 prints as "1e-05", 123456.0 stays fixed
  // but 1234567.0 becomes "1.23457e+06", and 999999.5 rounds up to "1e+06". The list also covers
  // -0.0, the smallest subnormal and 0.1 + 0.2.
  for (double v : {0.0, -0.0, 2.5, 0.04, 1.5e6, 123456.0, 1234567.0, 1e-5, 0.0001, 1e300, -3.25e-300,
                   4.9e-324, 100000.0, 999999.5, 0.1 + 0.2})
    both(fast, baseline, "%g", v);
  both(fast, baseline, "\"key\": ");
  both(fast, baseline, "{");
  // Both printers must agree on a width and a %s, which are not among the field formats above.
  both(fast, baseline, "%5u|%s", 7u, "other formats go through vsnprintf");
  both(fast, baseline, "100%% literal");
  EXPECT_EQ(fast, baseline);
}

TEST(FastPrinter, WritesNullForNonFiniteDoublesSoTheLineStaysJson) {
  // Both printers go through the same loop by function pointer, so each must print null for
  // infinities and NaNs of either sign.
  for (auto* write : {&fast_write, &baseline_write}) {
    std::string out;
    write(&out, "%g", std::numeric_limits<double>::infinity());
    write(&out, ",");
    write(&out, "%g", -std::numeric_limits<double>::infinity());
    write(&out, ",");
    write(&out, "%g", std::nan(""));
    write(&out, ",");
    write(&out, "%g", -std::nan(""));
    write(&out, ",");
    write(&out, "%g", 2.5);
    EXPECT_EQ(out, "null,null,null,null,2.5") << (write == &fast_write ? "fast" : "baseline");
  }
}

TEST(Decimal, WritesWhatToCharsWritesAroundEveryPowerOfTen) {
  // Values just below and just above each digit-count change are where a hand-written decimal
  // printer most easily goes wrong. std::to_chars is the reference.
  std::vector<uint64_t> values{0, 1, UINT64_MAX, UINT64_MAX - 1};
  // The bound UINT64_MAX / 10 keeps p * 10 from overflowing. The last p is 1e18, so p * 10 - 1 is
  // the largest 19-digit value.
  for (uint64_t p = 1; p <= UINT64_MAX / 10; p *= 10) {
    for (uint64_t v : {p - 1, p, p + 1, 2 * p, 9 * p + (p - 1)}) values.push_back(v);
    values.push_back(p * 10 - 1);
  }
  for (int bit = 0; bit < 64; ++bit) {
    const uint64_t v = uint64_t{1} << bit;
    for (uint64_t w : {v - 1, v, v + 1}) values.push_back(w);
  }
  for (const uint64_t v : values) {
    // 24 bytes is enough, since a 64-bit value needs at most 20 digits plus a sign.
    char want[24], got[24];
    const std::string expected(want, std::to_chars(want, want + sizeof want, v).ptr);
    EXPECT_EQ(std::string(got, write_decimal(got, v)), expected);
    // Values above INT64_MAX wrap to negatives, so the signed overload is also tested on
    // negatives. For example, UINT64_MAX becomes -1.
    const auto s = static_cast<int64_t>(v);
    const std::string signed_expected(want, std::to_chars(want, want + sizeof want, s).ptr);
    EXPECT_EQ(std::string(got, write_decimal(got, s)), signed_expected);
  }
}

// The same calls through sink_write with a format table, twice each (the
// first time learns the format, the second is a table hit), into a block far
// smaller than the text so that it grows in the middle of pieces.
class SinkPrinter : public ::testing::Test {
 protected:
  // The 16-byte block is far smaller than the text, so it must grow in the middle of a write. The
  // fixture's format table is linked into the block before any write.
  SinkPrinter() : block(16) { block.formats = &formats; }

  template <class... A> void both(const char* format, A... args) {
    for (int round = 0; round < 2; ++round) {
      sink_write(static_cast<text_sink*>(&block), format, args...);
      baseline_write(&baseline, format, args...);
    }
  }
  std::string text() const { return std::string(block.view()); }

  format_table formats;
  text_block block;
  std::string baseline;
};

TEST_F(SinkPrinter, MatchesVsnprintfForEveryFieldFormatFromTheTable) {
  for (int v : {0, 1, 127, 128, 255, 256, -1}) both("%hhu", v);
  for (int v : {0, 65535, 65536, -1}) both("%hu", v);
  for (unsigned v : {0u, 9u, 10u, 42u, 99999u, 100000u, 4294967295u}) both("%u", v);
  for (unsigned long long v : {0ull, 9ull, 10ull, 9999999999999ull, 18446744073709551615ull})
    both("%llu", v);
  for (int v : {0, -1, 7, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()})
    both("%i", v);
  for (int v : {-5, 5}) both("%d", v);
  for (long long v : {0ll, -1ll, 1234567890123ll, std::numeric_limits<long long>::min(),
                      std::numeric_limits<long long>::max()}) {
    both("%lli", v);
    both("%lld", v);
  }
  for (double v : {0.0, -0.0, 2.5, 0.04, 1.5e6, 123456.0, 1234567.0, 1e-5, 0.0001, 1e300,
                   -3.25e-300, 4.9e-324, 100000.0, 999999.5, 0.1 + 0.2})
    both("%g", v);
  both("{");
  both("\"key\": ");
  // A key longer than the inline copy of short literals takes the other storage path in the table.
  both("\"a key longer than the inline copy of short literals\": ");
  both("");
  both("%5u|%s", 7u, "other formats go through vsnprintf");
  both("100%% literal");
  EXPECT_EQ(text(), baseline);
  EXPECT_FALSE(block.failed());
  // Every format above is a literal of this file's read-only data: all were learnt.
  EXPECT_EQ(formats.size(), 15u);
}

TEST_F(SinkPrinter, RereadsFormatsInWritableMemoryOnEveryCall) {
  // Static writable data and the heap: neither is trusted, so a change of
  // the text between calls shows in the output.
  static char data[16];
  auto heap = std::make_unique<char[]>(16);
  for (char* format : {data, heap.get()}) {
    for (const char* text : {"\"k\": ", "%u", "%llu", "%g", "%hhu", "}", "%5u"}) {
      // Each text is copied over the same address. A table keyed only by the pointer would replay
      // the earlier text, so the output would no longer match the baseline.
      std::strcpy(format, text);
      if (std::strcmp(text, "%g") == 0) {
        both(format, 2.5);
      } else if (std::strcmp(text, "%llu") == 0) {
        both(format, 18446744073709551615ull);
      } else {
        both(format, 300u);
      }
    }
  }
  EXPECT_EQ(text(), baseline);
  // Nothing was learnt, because neither buffer is read-only data.
  EXPECT_EQ(formats.size(), 0u);
  sink_write(static_cast<text_sink*>(&block), nullptr);  // ignored, not a crash
  EXPECT_EQ(text(), baseline);
}

TEST_F(SinkPrinter, WithoutATableEveryFormatIsReadAfresh) {
  // With no table set, the sink must still print correctly, reading each format again on every
  // call.
  block.formats = nullptr;
  both("\"key\": ");
  both("%u", 4294967295u);
  both("%g", 1e-5);
  both("%lli", std::numeric_limits<long long>::min());
  EXPECT_EQ(text(), baseline);
  EXPECT_EQ(formats.size(), 0u);
}

TEST(TextBlock, FlushesInOrderAndAFailedFlushDropsEverythingAfterIt) {
  struct receiver {
    std::string got;
    int calls = 0;
    int fail_at = -1;
  } r;
  // fail_at is the index of the call that returns false. Because the check uses calls++, the
  // failing call is counted too. With fail_at at 2, the third call fails and calls ends at 3.
  const text_block::flush_fn take = [](void* context, const char* data, std::size_t size) {
    auto& to = *static_cast<receiver*>(context);
    if (to.calls++ == to.fail_at) return false;
    to.got.append(data, size);
    return true;
  };
  std::string expected;
  {
    // The receiver gets 256-byte chunks. Roughly 10 KB of records in total means the block hands
    // off text many times before the final flush.
    text_block block(256, take, &r);
    for (int i = 0; i < 1000; ++i) {
      block.literal("{\"i\": ");
      block.number(i);
      block.literal("}\n");
      expected += "{\"i\": " + std::to_string(i) + "}\n";
    }
    // The expected text shows each byte as two lowercase hex digits, with leading zeros kept.
    const uint8_t bytes[3] = {0x00, 0xab, 0xff};
    block.hex(bytes, sizeof bytes);
    expected += "00abff";
    EXPECT_TRUE(block.flush());
    EXPECT_FALSE(block.failed());
  }
  EXPECT_EQ(r.got, expected);
  EXPECT_GT(r.calls, 10);  // handed on whenever full, not only at the end

  receiver failing;
  failing.fail_at = 2;
  text_block block(256, take, &failing);
  // This is 10,000 bytes through a 256-byte block, so flush attempts keep happening after the
  // third one fails. failed() and the call count show that none of them reached the receiver.
  for (int i = 0; i < 1000; ++i) block.literal("0123456789");
  EXPECT_TRUE(block.failed());
  EXPECT_FALSE(block.flush());
  EXPECT_EQ(failing.calls, 3);  // nothing is offered after the failure
  std::string whole;  // what was taken is whole pieces, in order
  while (whole.size() < failing.got.size()) whole += "0123456789";
  EXPECT_EQ(failing.got, whole);
}

TEST(TextBlock, HexOfALongPayloadInAFlushingBlockStaysSmall) {
  std::string got;
  const text_block::flush_fn take = [](void* context, const char* data, std::size_t size) {
    static_cast<std::string*>(context)->append(data, size);
    return true;
  };
  // i * 7 wraps modulo 256, so the payload covers many byte values. Its 200,000 hex characters are
  // far more than the 8192-byte block holds at once.
  std::vector<uint8_t> payload(100000);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  text_block block(8192, take, &got);
  block.hex(payload.data(), payload.size());
  block.flush();
  std::string expected;
  // append_hex, the plain string writer, gives the expected text.
  append_hex(expected, payload.data(), payload.size());
  EXPECT_EQ(got, expected);
}

TEST(JsonText, EscapesAnythingIntoValidJsonAndKeepsUtf8) {
  const std::string cases[] = {
      "/pipeline/acquired_output", "quote \" backslash \\ tab \t nl \n", std::string("\x01\x1f", 2),
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa5",  // valid UTF-8 stays as it is
      "\xff\xfe", "\xc0\xaf", "\xed\xa0\x80", "\xe2\x82", "\xf4\x90\x80\x80"};  // not UTF-8
  for (const std::string& text : cases) {
    std::string out;
    append_json_string(out, text);
    nlohmann::json parsed;
    ASSERT_NO_THROW(parsed = nlohmann::json::parse(out)) << out;
    if (is_valid_utf8(text)) {
      EXPECT_EQ(parsed.get<std::string>(), text);
    } else {
      EXPECT_NE(out.find("\\uf7"), std::string::npos) << out;
    }
  }
  // Names that differ only in bytes that are not UTF-8, or that read alike
  // in Latin-1, stay different once parsed.
  const std::string alike[] = {"/x/\xe9", "/x/\xc3\xa9", "/x/\xe8", "/x/\xc3\xa8", "/x/\xe9\xe9"};
  // A set of five means no two of the names collapsed into the same parsed string.
  std::set<std::string> parsed_names;
  for (const std::string& name : alike) {
    std::string out;
    append_json_string(out, name);
    parsed_names.insert(nlohmann::json::parse(out).get<std::string>());
  }
  EXPECT_EQ(parsed_names.size(), std::size(alike));
  EXPECT_TRUE(is_valid_utf8("caf\xc3\xa9"));
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // surrogate
}

// What may reach a terminal from a file: nothing that moves the cursor, starts
// an escape sequence, ends a line or reorders text; everything else as it is.
TEST(JsonText, DisplaySafeTextCannotDriveTheTerminal) {
  struct display_case {
    std::string in, out;
  };
  const display_case cases[] = {
      {"/pipeline/acquired_output", "/pipeline/acquired_output"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
      {"\x1b[2J\x07", "\\x1b[2J\\x07"},
      {"a\nsvtrace: fake\r", "a\\x0asvtrace: fake\\x0d"},
      {std::string("nul\0", 4), "nul\\x00"},
      {"\x7f", "\\x7f"},
      {"\xc2\x9b" "31m", "\\xc2\\x9b31m"},           // C1 CSI, well-formed UTF-8
      {"\x9b" "31m", "\\x9b31m"},                      // C1 CSI as a raw byte
      {"a\xe2\x80\xae" "b", "a\\xe2\\x80\\xae" "b"},        // right-to-left override
      {"back\\slash", "back\\\\slash"},
      {"\xff\xc0\xaf", "\\xff\\xc0\\xaf"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_display_safe(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
  std::string quoted;
  // The input is 1000 'x' bytes plus ESC, which makes 1001 bytes. With a limit of 10, ten are
  // shown and 991 are counted, so the escape byte never reaches the output.
  append_display_quote(quoted, std::string(1000, 'x') + "\x1b", 10);
  EXPECT_EQ(quoted, "xxxxxxxxxx... (991 more bytes)");
  std::string capped;
  // The input is six bytes. A cap of 3 would fall after the first byte of the two-byte é, so only
  // "ab" is kept and the other 4 bytes are counted.
  append_capped(capped, "ab\xc3\xa9" "cd", 3);  // never cuts a UTF-8 sequence
  EXPECT_EQ(capped, "ab... (4 more bytes)");
}

}  // namespace
}  // namespace svt
