// The binary container, its reader and writer, and the text form.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/text_form.hpp"
#include "tools/input/generate.hpp"
#include "tools/input/trace_file.hpp"
#include "tools/input/trace_text.hpp"
#include "tools/support/json_text.hpp"

namespace svt {
namespace {

// Builds a five-entry trace that touches the edges: an empty payload, an event whose id was never
// assigned, the largest id, and the largest timestamp.
std::vector<uint8_t> small_trace() {
  trace_writer w;
  w.assign(7, "/pipeline/acquired_output");
  w.event(7, 100, std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9});
  w.event(8, 200, {});  // empty payload, id never assigned: still an entry
  w.assign(kMaxId, "/x");
  w.event(kMaxId, UINT64_MAX, std::vector<uint8_t>(3, 0xEE));
  return w.bytes();
}

// Calls next until it stops returning an entry, so `last` ends as end or error; the entries keep
// pointers into `bytes`, which must outlive them.
std::vector<entry> read_all(std::span<const uint8_t> bytes, entry_reader::status& last,
                            input_error* error = nullptr) {
  entry_reader reader(bytes);
  std::vector<entry> out;
  entry e;
  while ((last = reader.next(e)) == entry_reader::status::entry) out.push_back(e);
  if (error) *error = reader.error();
  return out;
}

TEST(TraceReader, ReadsBackWhatTheWriterWrote) {
  const auto bytes = small_trace();
  entry_reader::status last;
  const auto entries = read_all(bytes, last);
  ASSERT_EQ(last, entry_reader::status::end);
  // Two assignments and three events, in the order small_trace wrote them.
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].kind, entry_kind::id_assignment);
  EXPECT_STREQ(entries[0].name, "/pipeline/acquired_output");
  EXPECT_EQ(entries[1].timestamp, 100u);
  EXPECT_EQ(entries[1].size, 9u);
  EXPECT_EQ(entries[1].data[8], 9);
  EXPECT_EQ(entries[2].size, 0u);
  EXPECT_EQ(entries[3].id, kMaxId);
  EXPECT_EQ(entries[4].timestamp, UINT64_MAX);
  // Names and payloads point into the buffer: nothing is copied.
  EXPECT_GE(reinterpret_cast<const uint8_t*>(entries[0].name), bytes.data());
  EXPECT_LT(entries[4].data, bytes.data() + bytes.size());
}

// Every prefix of a trace reads as the entries that lie wholly inside it, then
// an error at the first cut entry (or the end exactly at an entry boundary).
TEST(TraceReader, EveryTruncationKeepsWholeEntriesAndReportsTheCutOne) {
  const auto bytes = small_trace();
  entry_reader::status last;
  const auto all = read_all(bytes, last);
  // Cuts start at kHeaderSize so every prefix keeps the whole header and only entries are cut.
  for (std::size_t cut = kHeaderSize; cut < bytes.size(); ++cut) {
    input_error error;
    const auto got = read_all(std::span(bytes).first(cut), last, &error);
    // An entry is whole when its end fits in the cut; its end is the next entry's offset, or the
    // trace size for the last one.
    std::size_t whole = 0;
    while (whole < all.size() &&
           (whole + 1 < all.size() ? all[whole + 1].offset : bytes.size()) <= cut)
      ++whole;
    EXPECT_EQ(got.size(), whole) << "cut at " << cut;
    // Example: entries at 16 and 60; a cut of 60 keeps one entry and ends cleanly, while a cut of
    // 61 keeps one and reports the error at 60.
    if (whole < all.size() && all[whole].offset < cut) {
      EXPECT_EQ(last, entry_reader::status::error) << "cut at " << cut;
      EXPECT_EQ(error.offset, all[whole].offset) << "cut at " << cut;
    } else {
      EXPECT_EQ(last, entry_reader::status::end) << "cut at " << cut;
    }
  }
}

struct corrupt_case {
  const char* what;
  std::vector<uint8_t> entry;  // appended after a valid header
  const char* message;
};

// Little-endian, low byte first: 5000 (0x1388) gives {0x88, 0x13, 0, 0}.
std::vector<uint8_t> le32(uint32_t v) {
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

TEST(TraceReader, RejectsImpossibleEntries) {
  // Kind byte 1, id 5, a four-byte length, then the raw name bytes; the length leaves out the NUL
  // that must follow, as in {1, id, 1, 0, 0, 0, 'a', 0}.
  auto assignment = [](uint32_t length, std::vector<uint8_t> name) {
    std::vector<uint8_t> e{1, 5, 0, 0, 0};
    auto l = le32(length);
    e.insert(e.end(), l.begin(), l.end());
    e.insert(e.end(), name.begin(), name.end());
    return e;
  };
  // Kind 2, a four-byte id, an eight-byte timestamp, then a four-byte size of 0xFFFFFFFF, so the
  // size field sits at byte 13 of the event.
  std::vector<uint8_t> huge_event{2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  const corrupt_case cases[] = {
      {"unknown kind", {9, 0, 0}, "unknown entry kind 9"},
      {"empty name", assignment(0, {0}), "empty name"},
      {"name too long", assignment(5000, {}), "limit 4096"},
      {"name past the end", assignment(10, {'a', 'b', 0}), "run past the end"},
      {"name without NUL", assignment(2, {'a', 'b', 'c'}), "not NUL-terminated"},
      {"NUL inside name", assignment(3, {'a', 0, 'c', 0}), "NUL byte at name offset 1"},
      {"payload past the end", huge_event, "payload of 4294967295 bytes runs past the end"},
      {"short event header", {2, 1, 0}, "truncated event"},
      {"event id above the limit", {2, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "id 1048576 above"},
      {"assigned id above the limit", {1, 0xff, 0xff, 0xff, 0xff, 1, 0, 0, 0, 'a', 0}, "id 4294967295 above"},
  };
  // Each bad entry follows a valid header and one good event, so exactly one entry reads and the
  // error offset is where the bad entry starts.
  for (const auto& c : cases) {
    trace_writer w;
    // An event for an id that was never assigned, which the writer accepts (see small_trace).
    w.event(1, 1, {});
    std::vector<uint8_t> bytes = w.bytes();
    const uint64_t at = bytes.size();
    bytes.insert(bytes.end(), c.entry.begin(), c.entry.end());
    entry_reader::status last;
    input_error error;
    const auto got = read_all(bytes, last, &error);
    EXPECT_EQ(got.size(), 1u) << c.what;
    EXPECT_EQ(last, entry_reader::status::error) << c.what;
    EXPECT_EQ(error.offset, at) << c.what;
    EXPECT_NE(error.message.find(c.message), std::string::npos) << c.what << ": " << error.message;
  }
}

// check_header gives nothing for a good header and an error carrying a message otherwise.
TEST(TraceReader, ChecksTheHeader) {
  std::vector<uint8_t> good = trace_writer().bytes();
  EXPECT_FALSE(check_header(good));
  struct header_case {
    std::vector<uint8_t> bytes;
    const char* message;
  };
  // A copy of the good header with one byte replaced; byte 8 holds the version and byte 12 the
  // header size, as the messages below show.
  auto with = [&](std::size_t at, uint8_t value) {
    auto b = good;
    b[at] = value;
    return b;
  };
  const header_case cases[] = {
      {{}, "empty file (0 bytes)"},
      {{'S', 'V', 'T'}, "truncated header: 3 of 16"},
      {{'P', 'K', 3, 4}, "bad magic"},
      {with(8, 2), "unsupported format version 2"},
      {with(12, 20), "bad header size 20"},
  };
  for (const auto& c : cases) {
    const auto error = check_header(c.bytes);
    ASSERT_TRUE(error) << c.message;
    EXPECT_NE(error->message.find(c.message), std::string::npos) << error->message;
  }
}

TEST(TraceWriter, RefusesNamesItsReaderWouldReject) {
  trace_writer w;
  // Each call the writer refuses throws std::invalid_argument rather than writing an entry the
  // reader would reject.
  EXPECT_THROW(w.assign(1, ""), std::invalid_argument);
  EXPECT_THROW(w.assign(kMaxId + 1, "a"), std::invalid_argument);
  EXPECT_THROW(w.event(kMaxId + 1, 0, {}), std::invalid_argument);
  // The length argument keeps the embedded NUL; the plain char* constructor would stop at it.
  EXPECT_THROW(w.assign(1, std::string("a\0b", 3)), std::invalid_argument);
  EXPECT_THROW(w.assign(1, std::string(kMaxNameLength + 1, 'x')), std::invalid_argument);
  // The limit is inclusive: a name of exactly kMaxNameLength bytes is accepted.
  EXPECT_NO_THROW(w.assign(1, std::string(kMaxNameLength, 'x')));
}

TEST(TextForm, RoundTripIsLosslessIncludingNamesThatAreNotUtf8) {
  trace_writer w;
  generate_trace(w, 60, 3);
  w.assign(77, "caf\xc3\xa9 \"quoted\"\n");  // UTF-8 with escapes
  // Bytes that are not UTF-8 go out as name_hex, the name's bytes in hex, so the text form loses
  // nothing.
  w.assign(78, "\xff\xfe raw");                // not UTF-8
  w.event(78, 5, std::vector<uint8_t>{0, 255});
  const std::string text = testing::text_form(w.bytes());
  EXPECT_NE(text.find("\"name_hex\": \"fffe20726177\""), std::string::npos);
  trace_writer back;
  // parse_text gives a falsy result on success and writes the entries into `back`.
  ASSERT_FALSE(parse_text({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, back));
  // Lossless means the rebuilt binary is byte for byte the same as the writer's.
  EXPECT_EQ(back.bytes(), w.bytes());
}

TEST(TextForm, RejectsMalformedLinesWithTheirLineNumber) {
  struct text_case {
    const char* body;  // after the header line
    const char* message;
  };
  const text_case cases[] = {
      {"{\"id\": 1, \"ts\": 2, \"hex\": \"0g\"}", "not a hex digit"},
      {"{\"id\": 1, \"ts\": 2, \"hex\": \"012\"}", "odd number"},
      {"{\"id\": -1, \"name\": \"a\"}", "\"id\" must be an integer"},
      {"{\"id\": 1048576, \"name\": \"a\"}", "\"id\" must be an integer from 0 to 1048575"},
      {"{\"id\": 1, \"ts\": 1.5, \"hex\": \"\"}", "\"ts\" must be an integer"},
      {"{\"id\": 1, \"name\": \"\"}", "1 to 4096 bytes"},
      {"{\"id\": 1, \"name\": \"a\\u0000b\"}", "no NUL"},
      {"{\"id\": 1, \"name\": \"a\", \"extra\": 1}", "exactly the members"},
      {"{\"id\": 1}", "either"},
      {"[1, 2]", "must be a JSON object"},
      {"{\"id\": 1, \"name\": ", "not JSON"},
  };
  for (const auto& c : cases) {
    const std::string text = std::string("{\"svtrace\": 1}\n{\"id\": 9, \"name\": \"/ok\"}\n") + c.body + "\n";
    trace_writer w;
    const auto error = parse_text({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, w);
    ASSERT_TRUE(error) << c.body;
    EXPECT_EQ(error->line, 3u) << c.body;
    EXPECT_NE(error->message.find(c.message), std::string::npos) << c.body << ": " << error->message;
    // The line before the fault made it into the output.
    EXPECT_GT(w.bytes().size(), kHeaderSize) << c.body;
  }
  trace_writer w;
  // Without the version line first, the message names the header it expected.
  const std::string headerless = "{\"id\": 1, \"name\": \"a\"}\n";
  const auto error =
      parse_text({reinterpret_cast<const uint8_t*>(headerless.data()), headerless.size()}, w);
  ASSERT_TRUE(error);
  EXPECT_NE(error->message.find("{\"svtrace\": 1}"), std::string::npos);
}

// Input built to break the parser or flood the message: each gives one short,
// display-safe message at the right line, without recursion on its depth.
TEST(TextForm, HostileLinesGiveShortMessagesAtTheirLine) {
  // A hundred thousand nested brackets; a parser that recursed per level would overflow the stack
  // here.
  const std::string deep_array = std::string(100000, '[') + std::string(100000, ']');
  std::string deep_object;
  // Fifty thousand nested objects closed by as many braces, the same depth test for members.
  for (int i = 0; i < 50000; ++i) deep_object += "{\"a\": ";
  deep_object += "1" + std::string(50000, '}');
  const std::string header = "{\"svtrace\": 1}\n";
  struct hostile_case {
    const char* what;
    std::string text;
    uint64_t line, offset;
    const char* message;
  };
  const hostile_case cases[] = {
      {"a deep version", "{\"svtrace\": " + deep_array + "}\n", 1, 0,
       "unsupported text form version (an array)"},
      {"a deep first line", deep_array + "\n", 1, 0, "the first line of a text trace must be"},
      {"a deep member", header + "{\"id\": " + deep_object + "}\n", 2, header.size(),
       "\"id\" is an object"},
      {"a deep unclosed entry", header + std::string(100000, '['), 2, header.size(),
       "an entry must be a JSON object"},
      {"a 2 MB version", "{\"svtrace\": \"" + std::string(2 << 20, 'v') + "\"}\n", 1, 0,
       "unsupported text form version \"vvvv"},
      {"a 2 MB name", header + "{\"id\": 1, \"name\": \"" + std::string(2 << 20, 'n') + "\"}\n", 2,
       header.size(), "1 to 4096 bytes"},
      {"a 2 MB token that is not JSON",
       header + "{\"id\": 1, \"name\": \"" + std::string(2 << 20, 'n') + "\x01\"}\n", 2,
       header.size(), "not JSON: "},
      {"a terminal escape in a bad version", "{\"svtrace\": \"\\u001b[2J\"}\n", 1, 0,
       "unsupported text form version \"\x1b[2J\""},
  };
  for (const auto& c : cases) {
    trace_writer w;
    const auto error = parse_text({reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size()}, w);
    ASSERT_TRUE(error) << c.what;
    EXPECT_EQ(error->line, c.line) << c.what;
    EXPECT_EQ(error->offset, c.offset) << c.what;
    EXPECT_NE(error->message.find(c.message), std::string::npos) << c.what << ": " << error->message;
    // describe formats the error with the file name; its result must stay under 600 bytes.
    const std::string line = describe("t.jsonl", *error);
    EXPECT_LT(line.size(), 600u) << c.what << ": " << line;
    // The cast keeps bytes of 0x80 and above from reading as negative chars and failing the check.
    for (const char ch : line) EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << c.what << ": " << line;
  }
}

// A byte order mark may start a text trace (editors write one); it is not
// part of the first line, and offsets still count it.
TEST(TextForm, AByteOrderMarkBeforeTheFirstLineIsSkipped) {
  const std::string text = "\xef\xbb\xbf{\"svtrace\": 1}\n{\"id\": 1, \"name\": \"/a\"}\n{\"id\": 1, \"ts\": 2, \"hex\": \"zz\"}\n";
  const auto bytes = std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  EXPECT_TRUE(looks_like_text(bytes));
  // An empty span does not look like a text trace.
  EXPECT_FALSE(looks_like_text(std::span(bytes).subspan(3, 0)));
  trace_writer w;
  const auto error = parse_text(bytes, w);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->line, 3u);
  // The offset is found in `text`, so it includes the three BOM bytes.
  EXPECT_EQ(error->offset, text.find("{\"id\": 1, \"ts\""));
  EXPECT_GT(w.bytes().size(), kHeaderSize);
}

TEST(Generate, IsDeterministicAndGivesEachTypeItsPayloadSize) {
  trace_writer a, b, c;
  generate_trace(a, 500, 42);
  generate_trace(b, 500, 42);
  generate_trace(c, 500, 43);
  // The same seed gives the same bytes, and a different seed different ones.
  EXPECT_EQ(a.bytes(), b.bytes());
  EXPECT_NE(a.bytes(), c.bytes());
  // Payload sizes of the layouts, in registration order.
  const uint32_t sizes[kGeneratedEventTypes] = {9,  9,   13, 19, 9,  29, 9,  21, 17, 13, 13, 13, 8,
                                                9,  117, 88, 24, 28, 124, 124, 44, 44, 23, 23, 40, 32,
                                                21, 13,  5,  77, 13, 9,  17, 13, 15, 12, 17, 12, 16};
  entry_reader reader(a.bytes());
  // Ids are expected below 64; at() throws on any other id, which fails the test.
  std::vector<std::string> names(64);
  std::vector<int> seen(kGeneratedEventTypes);
  entry e;
  while (reader.next(e) == entry_reader::status::entry) {
    if (e.kind == entry_kind::id_assignment) {
      // Remembers each id's name so later events can be matched to their generated type.
      names.at(e.id) = e.name;
      continue;
    }
    std::size_t type = 0;
    while (type < kGeneratedEventTypes && generated_event_name(type) != names.at(e.id)) ++type;
    ASSERT_LT(type, kGeneratedEventTypes) << names.at(e.id);
    EXPECT_EQ(e.size, sizes[type]) << names.at(e.id);
    ++seen[type];
  }
  // Each of the kGeneratedEventTypes types must occur at least once in 500 events.
  for (std::size_t t = 0; t < kGeneratedEventTypes; ++t) EXPECT_GT(seen[t], 0) << generated_event_name(t);
}

}  // namespace
}  // namespace svt
