// Fields captured from the libraries' print calls against the JSON text the
// same calls print: every event type of both catalogues, and pieces a
// capture must refuse rather than misread.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>
#include <utility>

#include "tests/support/both_libraries.hpp"
#include "tools/host/host.hpp"
#include "tools/input/generate.hpp"
#include "tools/record/printer.hpp"
#include "tools/record/record_fields.hpp"
#include "tools/views/trace_event_writer.hpp"

namespace svt {
namespace {

using json = nlohmann::ordered_json;

// Leaves of a parsed record as (path, value), in document order.
void flatten(const json& value, const std::string& path, std::vector<std::pair<std::string, json>>& out) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it)
      flatten(*it, path.empty() ? it.key() : path + "." + it.key(), out);
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i)
      flatten(value[i], path + "[" + std::to_string(i) + "]", out);
  } else {
    out.emplace_back(path, value);
  }
}

// Walks a generated trace through both libraries (their messages quiet) and
// hands `each` every event with its decoded record, released after it. The
// walk stops at the first fatal failure and must otherwise end without a fault.
void walk_generated(uint64_t events, uint64_t seed, const std::function<void(const walk_event&, void*)>& each) {
  trace_writer writer;
  generate_trace(writer, events, seed);
  const std::vector<trace_library*> libraries = testing::both_libraries();
  log_sink sink("generated", true);
  for (trace_library* l : libraries) sink.attach(*l);
  trace_walker walker(writer.bytes(), libraries, sink);
  walk_event ev;
  while (walker.next(ev)) {
    void* record = walker.decode(ev);
    ASSERT_NE(record, nullptr) << ev.name;
    each(ev, record);
    walker.release(ev, record);
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_FALSE(walker.error());
}

TEST(FieldCapture, AgreesWithThePrintedTextForEveryEventType) {
  field_capture capture;
  std::string text;
  const sv_event_printer printer = make_printer(text);
  std::set<std::string> names;
  walk_generated(400, 11, [&](const walk_event& ev, void* record) {
    text.clear();
    capture.clear();
    ev.descriptor->print(record, &printer);
    ev.descriptor->print(record, &capture.printer());
    ASSERT_TRUE(capture.ok()) << ev.name;
    std::vector<std::pair<std::string, json>> leaves;
    flatten(json::parse(text), "", leaves);
    ASSERT_EQ(capture.fields().size(), leaves.size()) << ev.name << ": " << text;
    for (std::size_t i = 0; i < leaves.size(); ++i) {
      const field& f = capture.fields()[i];
      EXPECT_EQ(f.path, leaves[i].first) << ev.name;
      const json& v = leaves[i].second;
      switch (f.value.type) {
        case value_type::unsigned_integer: EXPECT_EQ(json(f.value.u), v) << f.path; break;
        case value_type::signed_integer: EXPECT_EQ(json(f.value.i), v) << f.path; break;
        case value_type::real:
          if (v.is_null()) {
            EXPECT_FALSE(std::isfinite(f.value.d)) << f.path;
          } else {  // the text carries six significant digits
            EXPECT_NEAR(f.value.d, v.get<double>(), 1e-5 * std::max(1.0, std::abs(v.get<double>())));
          }
          break;
      }
      // The column is the path without its indices; the index is the last one.
      std::string column(f.path);
      for (std::size_t b; (b = column.find('[')) != std::string::npos;)
        column.erase(b, column.find(']', b) - b + 1);
      EXPECT_EQ(f.column, column);
      EXPECT_EQ(f.index >= 0, f.path.back() == ']' || f.path.find('[') != std::string_view::npos);
    }
    names.insert(ev.name);
  });
  if (HasFatalFailure()) return;
  EXPECT_EQ(names.size(), kGeneratedEventTypes);
}

TEST(FieldCapture, NestedArraysOfRecordsAndOddPieces) {
  field_capture c;
  const sv_event_printer& p = c.printer();
  // Pieces may split or join literals and conversions anywhere.
  p.write(p.user_data, "{\"a\": [{\"b\": %hhu}, {\"b\": %lli}", 300, -5ll);
  p.write(p.user_data, "], \"c\"");
  p.write(p.user_data, ": %g, \"100%%\": %llu}", 2.5, 7ull);
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(c.fields().size(), 4u);
  EXPECT_EQ(c.fields()[0].path, "a[0].b");
  EXPECT_EQ(c.fields()[0].column, "a.b");
  EXPECT_EQ(c.fields()[0].index, 0);
  EXPECT_EQ(c.fields()[0].value.u, 44u);  // %hhu keeps the low byte, as printf does
  EXPECT_EQ(c.fields()[1].path, "a[1].b");
  EXPECT_EQ(c.fields()[1].value.i, -5);
  EXPECT_EQ(c.fields()[2].path, "c");
  EXPECT_EQ(c.fields()[2].index, -1);
  EXPECT_EQ(c.fields()[3].path, "100%");
  ASSERT_NE(c.find("c"), nullptr);
  EXPECT_EQ(c.find("c")->value.d, 2.5);

  struct { const char* pieces; bool ok; } cases[] = {
      {"{\"a\": %s}", false},   // a string conversion is not a record value
      {"{\"a\": %5u}", false},  // nor is a width
      {"{\"a\": 1}", false},    // a literal value is text this capture does not read
      {"{\"a\": [%u}", false},  // brackets that do not match
      {"%u", false},            // a value outside any record
  };
  for (const auto& k : cases) {
    c.clear();
    p.write(p.user_data, k.pieces, 1u);
    EXPECT_EQ(c.ok(), k.ok) << k.pieces;
  }
}

// What a record's pieces give, read by a capture that has never seen them:
// every piece read as text.
struct captured {
  bool ok;
  std::vector<std::tuple<std::string, std::string, int32_t, uint64_t, value_type, uint8_t>> fields;
  bool operator==(const captured&) const = default;
};
captured read(const field_capture& c) {
  captured out{c.ok(), {}};
  for (const field& f : c.fields())
    out.fields.emplace_back(std::string(f.path), std::string(f.column), f.index, f.value.u, f.value.type,
                            f.value.bits);
  return out;
}

// A capture that has read a record's pieces before takes the next one down
// its tree of pieces; it must give what a fresh one reads from the text,
// whatever the records between, and never trust a piece whose text can change.
TEST(FieldCapture, RecordsReadAgainGiveWhatTheTextGives) {
  char heap_key[16];  // a piece outside read-only memory: its text changes below
  using record = std::function<void(const sv_event_printer&, unsigned round)>;
  const auto w = [](const sv_event_printer& p, const char* format, auto... values) {
    p.write(p.user_data, format, values...);
  };
  const std::vector<std::pair<const char*, record>> records = {
      {"flat", [&](const sv_event_printer& p, unsigned r) {
         w(p, "{"); w(p, "\"a\": "); w(p, "%u", r); w(p, ", "); w(p, "\"b\": "); w(p, "%lli", -1ll * r); w(p, "}");
       }},
      {"same first pieces, other keys", [&](const sv_event_printer& p, unsigned r) {
         w(p, "{"); w(p, "\"c\": "); w(p, "[{\"d\": %hhu}, {\"d\": %hhu}]", r, r + 1); w(p, "}");
       }},
      {"arrays of two lengths", [&](const sv_event_printer& p, unsigned r) {
         w(p, "{"); w(p, "\"e\": "); w(p, "["); w(p, "%u", r);
         if (r % 2 == 0) { w(p, ", "); w(p, "%u", r); }
         w(p, "]"); w(p, "}");
       }},
      {"a key split over pieces", [&](const sv_event_printer& p, unsigned r) {
         w(p, "{\""); w(p, "f"); w(p, "\": %g}", r + 0.5);
       }},
      {"a piece of changing text", [&](const sv_event_printer& p, unsigned r) {
         std::snprintf(heap_key, sizeof heap_key, "\"k%u\": ", r);
         w(p, "{"); w(p, "\"g\": "); w(p, "%u", r); w(p, ", "); w(p, heap_key); w(p, "%u", r); w(p, "}");
       }},
      {"a piece it cannot read", [&](const sv_event_printer& p, unsigned r) {
         w(p, "{"); w(p, "\"h\": "); w(p, "%u", r); w(p, ", \"i\": 1"); w(p, "%u", r); w(p, "}");
       }},
      // After the same pieces, each of these takes another next piece: the
      // capture must not carry one's value, width or fault over to the next.
      {"after a shared prefix: an unsigned", [&](const sv_event_printer& p, unsigned r) {
         w(p, "{"); w(p, "\"v\": "); w(p, "%u", r + 300); w(p, "}");
       }},
      {"after a shared prefix: a narrow signed", [&](const sv_event_printer& p, unsigned r) {
         w(p, "{"); w(p, "\"v\": "); w(p, "%hhi", -1 - static_cast<int>(r)); w(p, "}");
       }},
      {"after a shared prefix: two values at once", [&](const sv_event_printer& p, unsigned r) {
         w(p, "{"); w(p, "\"v\": "); w(p, "[%llu, %g]", 1ull << 40, r * 0.25); w(p, "}");
       }},
      {"after a shared prefix: an array opened apart", [&](const sv_event_printer& p, unsigned r) {
         w(p, "{"); w(p, "\"v\": "); w(p, "["); w(p, "%u", r); w(p, "]"); w(p, "}");
       }},
      {"after a shared prefix: a value it cannot read", [&](const sv_event_printer& p, unsigned r) {
         w(p, "{"); w(p, "\"v\": "); w(p, "%5u", r); w(p, "}");
       }},
      {"after a shared prefix: no piece at all", [&](const sv_event_printer& p, unsigned) {
         w(p, "{"); w(p, "\"v\": "); w(p, static_cast<const char*>(nullptr)); w(p, "}");
       }},
  };
  // The record's type is a hint the capture may take or not be given; a
  // key shared by records that print differently (as a damaged trace may
  // give one descriptor's records) must not change what is read.
  const std::vector<std::pair<const char*, std::function<const void*(std::size_t)>>> typings = {
      {"untyped", [](std::size_t) -> const void* { return nullptr; }},
      {"a type per record", [&](std::size_t i) -> const void* { return &records[i]; }},
      {"one type for three", [&](std::size_t i) -> const void* { return &records[i / 3]; }},
  };
  for (const auto& [typing, type_of] : typings) {
    field_capture typed;
    for (unsigned round = 0; round < 4; ++round) {
      for (std::size_t i = 0; i < records.size(); ++i) {
        field_capture fresh;
        records[i].second(fresh.printer(), round);
        typed.clear(type_of(i));
        records[i].second(typed.printer(), round);
        EXPECT_EQ(read(typed), read(fresh)) << records[i].first << ", " << typing << ", round " << round;
      }
    }
  }
  field_capture seasoned;
  for (unsigned round = 0; round < 4; ++round) {
    for (const auto& [what, print] : records) {
      seasoned.clear();
      print(seasoned.printer(), round);
    }
  }
  // The changing piece was read afresh each time: its last text shows.
  seasoned.clear();
  records[4].second(seasoned.printer(), 3);
  EXPECT_NE(seasoned.find("k3"), nullptr);
  EXPECT_EQ(seasoned.find("k2"), nullptr);
  // What failed fails again, with the fields before the fault.
  seasoned.clear();
  records[5].second(seasoned.printer(), 9);
  EXPECT_FALSE(seasoned.ok());
  ASSERT_EQ(seasoned.fields().size(), 1u);
  EXPECT_EQ(seasoned.fields()[0].value.u, 9u);
}

// "%u, %u, ..., %u": every suffix that starts at a conversion is a piece of
// its own (another pointer into read-only memory) with that many values.
constexpr std::size_t kListValues = 400;
constexpr auto kValueList = [] {
  std::array<char, kListValues * 4 - 1> text{};
  for (std::size_t i = 0; i < kListValues; ++i) {
    text[4 * i] = '%';
    text[4 * i + 1] = 'u';
    if (i + 1 < kListValues) {
      text[4 * i + 2] = ',';
      text[4 * i + 3] = ' ';
    }
  }
  return text;  // the last byte stays NUL
}();

// The call that takes a hot child's one value indexes its description in 16
// bits. A capture that has learnt more values than that (here 80,200, in
// pieces of many values) takes a later one the slower way, with the same
// result: a truncated index would name another field.
TEST(FieldCapture, AValueLearntPastTheHotPathsReachIsCapturedAlike) {
  field_capture seasoned;
  for (std::size_t skip = 0; skip < kListValues; ++skip) {
    seasoned.clear();
    const sv_event_printer& p = seasoned.printer();
    p.write(p.user_data, "{\"a\": [");
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      p.write(p.user_data, kValueList.data() + 4 * skip, static_cast<unsigned>(I)...);
    }(std::make_index_sequence<kListValues>{});
    p.write(p.user_data, "]}");
    ASSERT_TRUE(seasoned.ok()) << skip;
    ASSERT_EQ(seasoned.fields().size(), kListValues - skip);
  }
  const auto probe = [](const sv_event_printer& p, unsigned value) {
    p.write(p.user_data, "{\"b\": ");
    p.write(p.user_data, "%u", value);
    p.write(p.user_data, "}");
  };
  // The first round learns the probe's pieces; the others step down them.
  for (unsigned round = 0; round < 3; ++round) {
    field_capture fresh;
    probe(fresh.printer(), 40 + round);
    seasoned.clear();
    probe(seasoned.printer(), 40 + round);
    EXPECT_EQ(read(seasoned), read(fresh)) << "round " << round;
  }
}

// Each type a capture is told of takes a root of its own, up to a bound;
// the types past it share the untyped root, and read as well.
TEST(FieldCapture, TypesPastTheBoundOfRootsShareOne) {
  field_capture capture;
  const auto probe = [](const sv_event_printer& p, unsigned value) {
    p.write(p.user_data, "{\"b\": ");
    p.write(p.user_data, "%u", value);
    p.write(p.user_data, "}");
  };
  std::vector<char> types(5000);
  for (unsigned round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < types.size(); ++i) {
      capture.clear(&types[i]);
      probe(capture.printer(), static_cast<unsigned>(i));
      ASSERT_TRUE(capture.ok()) << i;
      ASSERT_EQ(capture.fields().size(), 1u) << i;
      EXPECT_EQ(capture.fields()[0].path, "b");
      EXPECT_EQ(capture.fields()[0].value.u, i);
    }
  }
}

// A record's text made from its captured values is the text its library
// prints through the dump printer, for every event type and odd values,
// whether the record was the first of its type or not; a record whose
// pieces were not all learnt is not made up.
TEST(FieldCapture, RendersTheTextTheLibraryPrints) {
  field_capture capture;
  format_table formats;
  text_block printed, rendered;
  printed.formats = &formats;
  const sv_event_printer printer = make_printer(printed);
  // Each record told its type (as the walk tells it), and not told.
  for (const bool typed : {true, false}) {
    field_capture each;
    std::size_t made = 0;
    walk_generated(300, 5, [&](const walk_event& ev, void* record) {
      printed.clear();
      rendered.clear();
      each.clear(typed ? static_cast<const void*>(ev.descriptor) : nullptr);
      ev.descriptor->print(record, &printer);
      ev.descriptor->print(record, &each.printer());
      if (each.render(rendered)) {
        ++made;
        EXPECT_EQ(rendered.view(), printed.view()) << ev.name << (typed ? ", typed" : "");
      }
    });
    if (HasFatalFailure()) return;
    EXPECT_EQ(made, 300u) << (typed ? "typed" : "untyped");
  }

  char heap_piece[16];
  std::snprintf(heap_piece, sizeof heap_piece, "\"a\": ");
  const sv_event_printer& p = capture.printer();
  for (int round = 0; round < 2; ++round) {
    capture.clear();
    p.write(p.user_data, "{");
    p.write(p.user_data, heap_piece);
    p.write(p.user_data, "%u", 1u);
    p.write(p.user_data, "}");
    rendered.clear();
    EXPECT_FALSE(capture.render(rendered));
    EXPECT_EQ(rendered.size(), 0u);
  }
}

// The values' texts alone tell the leaves the compact text tells, path for
// path and value for value, once the layout's compact text has been read:
// before that the capture says it cannot.
TEST(FieldCapture, ValueLeavesAreTheCompactTextsLeaves) {
  field_capture capture;
  text_block compact, values;
  std::vector<record_leaf> told, by_values;
  std::size_t first_of_layout = 0, by_values_before = 0, events = 0;
  const auto same = [&](const char* name) {
    ASSERT_EQ(by_values.size(), told.size()) << name;
    for (std::size_t i = 0; i < told.size(); ++i) {
      EXPECT_EQ(by_values[i].path.data(), told[i].path.data()) << name;  // the tree's very text
      EXPECT_EQ(values.view().substr(by_values[i].begin, by_values[i].size),
                compact.view().substr(told[i].begin, told[i].size))
          << name;
    }
  };
  walk_generated(400, 21, [&](const walk_event& ev, void* record) {
    ++events;
    capture.clear(ev.descriptor);  // as the walk captures
    ev.descriptor->print(record, &capture.printer());
    const bool before = capture.value_leaves(values, by_values);
    std::vector<record_leaf> kept_before = by_values;
    const std::string values_before(values.view());
    compact.clear();
    ASSERT_TRUE(capture.render(compact, true)) << ev.name;
    ASSERT_TRUE(capture.leaves(compact.view(), told, true)) << ev.name;
    if (before) {
      ++by_values_before;
      by_values = kept_before;
      values.clear();
      values.append(values_before);
      same(ev.name);
    } else {
      ++first_of_layout;
    }
    ASSERT_TRUE(capture.value_leaves(values, by_values)) << ev.name;
    same(ev.name);
  });
  if (HasFatalFailure()) return;
  EXPECT_EQ(events, 400u);
  EXPECT_GT(first_of_layout, 0u);  // the first event at least
  EXPECT_GT(by_values_before, first_of_layout);

  field_capture adopted;
  adopted.adopt(capture.fields(), true);
  EXPECT_FALSE(adopted.value_leaves(values, by_values));  // no tree to render from
}

// A record rendered compact is its spaced text without the whitespace
// between tokens, byte for byte as the compacting copy makes it, for every
// event type, first of its layout or not, and its leaves are told from it
// as from the spaced text. Where compacting piece by piece could not give
// that (whitespace alone between two values, an escape left open at a
// piece's end), the capture renders no compact text rather than another.
TEST(FieldCapture, RendersCompactWhatCompactingTheTextGives) {
  field_capture capture;
  text_block spaced, compact;
  std::vector<record_leaf> told, told_compact;
  std::size_t made = 0;
  walk_generated(300, 13, [&](const walk_event& ev, void* record) {
    spaced.clear();
    compact.clear();
    capture.clear(ev.descriptor);
    ev.descriptor->print(record, &capture.printer());
    ASSERT_TRUE(capture.render(spaced)) << ev.name;
    ASSERT_TRUE(capture.render(compact, true)) << ev.name;
    ++made;
    std::string expected;
    append_compact_json(expected, spaced.view());
    EXPECT_EQ(compact.view(), expected) << ev.name;
    ASSERT_TRUE(capture.leaves(spaced.view(), told)) << ev.name;
    ASSERT_TRUE(capture.leaves(compact.view(), told_compact, true)) << ev.name;
    ASSERT_EQ(told.size(), told_compact.size()) << ev.name;
    for (std::size_t i = 0; i < told.size(); ++i) {
      EXPECT_EQ(told[i].path, told_compact[i].path) << ev.name;
      EXPECT_EQ(spaced.view().substr(told[i].begin, told[i].size),
                compact.view().substr(told_compact[i].begin, told_compact[i].size))
          << ev.name;
    }
    // Each form only as itself.
    if (compact.view() != spaced.view()) {
      EXPECT_FALSE(capture.leaves(spaced.view(), told, true)) << ev.name;
      EXPECT_FALSE(capture.leaves(compact.view(), told)) << ev.name;
    }
  });
  if (HasFatalFailure()) return;
  EXPECT_EQ(made, 300u);

  struct {
    const char* what;
    std::vector<const char*> pieces;  // each a literal, or "%u" for a value
    bool renders;
  } cases[] = {
      {"spaces around every token", {"{ \"a\" : ", "%u", " ,\n\t\"b\": [ ", "%u", " , ", "%u", " ] }"}, true},
      {"a key split across pieces, spaces inside",
       {"{\"a: b, c\": ", "%u", ", \"d ", " e\": ", "%u", "}"}, true},
      {"escaped quotes in a key", {"{\"x\\\" y\": ", "%u", "}"}, true},
      {"whitespace alone between two values", {"{\"a\": [", "%u", " ", "%u", "]}"}, false},
      {"an escape open at a piece's end", {"{\"a\\", "\"\": ", "%u", "}"}, false},
  };
  for (const auto& c : cases) {
    for (int round = 0; round < 2; ++round) {  // the first record of its pieces, and one the tree knows
      capture.clear();
      for (const char* piece : c.pieces) capture.printer().write(capture.printer().user_data, piece, 42u + round);
      spaced.clear();
      compact.clear();
      ASSERT_TRUE(capture.render(spaced)) << c.what;
      EXPECT_EQ(capture.render(compact, true), c.renders) << c.what << ", round " << round;
      if (!c.renders) {
        EXPECT_EQ(compact.size(), 0u) << c.what;
        continue;
      }
      std::string expected;
      append_compact_json(expected, spaced.view());
      EXPECT_EQ(compact.view(), expected) << c.what << ", round " << round;
    }
  }
}

// A record's leaves told from its capture are those the record reader reads
// from its text, for every event type, first of its type or not; where the
// reader would read the text otherwise (an escaped key, a literal value, two
// values without a comma, nesting past the reader's depth), or the text is
// not the record's, the capture says it cannot tell rather than tell other
// leaves.
TEST(FieldCapture, LeavesAreTheReadersOrNone) {
  field_capture capture;
  text_block rendered;
  record_reader reader;
  std::vector<record_member> read;
  std::vector<record_leaf> told;
  const auto same = [&](std::string_view text) {
    reader.read(text, read);
    if (read.size() != told.size()) return false;
    for (std::size_t i = 0; i < read.size(); ++i)
      if (read[i].first != told[i].path || read[i].second != text.substr(told[i].begin, told[i].size)) return false;
    return true;
  };
  std::size_t tellable = 0;
  walk_generated(300, 7, [&](const walk_event& ev, void* record) {
    rendered.clear();
    capture.clear();
    ev.descriptor->print(record, &capture.printer());
    ASSERT_TRUE(capture.render(rendered)) << ev.name;
    if (capture.leaves(rendered.view(), told)) {
      ++tellable;
      EXPECT_TRUE(same(rendered.view())) << ev.name << ": " << rendered.view();
    }
    // Another text than the record's: a changed byte, a byte more.
    std::string other(rendered.view());
    other.back() = other.back() == '}' ? ']' : '}';
    EXPECT_FALSE(capture.leaves(other, told)) << ev.name;
    EXPECT_FALSE(capture.leaves(std::string(rendered.view()) + " ", told)) << ev.name;
  });
  EXPECT_EQ(tellable, 300u);

  // Pieces must be in read-only memory to be learnt: literals, as a library's.
  static const char deep_open[] = "{\"a\": [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[";
  static const char deep_close[] = "]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]}";
  struct {
    const char* what;
    std::vector<const char*> pieces;  // each a literal, or "%u" for a value
    bool tellable;
  } cases[] = {
      {"plain", {"{\"a\": ", "%u", ", \"b\": [", "%u", ", ", "%u", "]}"}, true},
      {"an escaped key", {"{\"a\\\"b\": ", "%u", "}"}, false},
      {"a literal string value", {"{\"s\": \"x\", \"a\": ", "%u", "}"}, false},
      {"two values without a comma", {"{\"a\": ", "%u", " ", "%u", "}"}, false},
      {"nesting past the reader's depth", {deep_open, "%u", deep_close}, false},
  };
  for (const auto& c : cases) {
    // Twice: the first record of its pieces, and one the tree knows.
    for (int round = 0; round < 2; ++round) {
      capture.clear();
      std::string text;
      for (const char* piece : c.pieces) {
        capture.printer().write(capture.printer().user_data, piece, 42u + round);
        text += std::strcmp(piece, "%u") == 0 ? std::to_string(42 + round) : std::string(piece);
      }
      const bool told_some = capture.leaves(text, told);
      EXPECT_EQ(told_some, c.tellable) << c.what << ", round " << round;
      if (told_some) {
        EXPECT_TRUE(same(text)) << c.what;
      }
    }
  }
  // Fields handed over from another capture have no pieces to tell by.
  field_capture adopted;
  adopted.adopt(capture.fields(), capture.ok());
  EXPECT_FALSE(adopted.leaves("{}", told));
}

}  // namespace
}  // namespace svt
