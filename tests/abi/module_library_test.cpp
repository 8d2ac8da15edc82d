// The module library as a host sees it: dlopen, register, walk, decode, print.
//
// The expected JSON is built from this file's own table of every event's
// fields (key, type, payload offset, nesting), written independently of the
// library's headers, and compared with the library's text exactly.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "support/event_host.hpp"
#include "support/fake_source.hpp"
#include "support/le_bytes.hpp"
#include "support/library.hpp"
#include "support/recording_logger.hpp"

namespace {

using sv::test::le_bytes;
using sv::test::loaded_library;

// ---- The host's own description of the wire --------------------------------------

enum class kind { u8, u16, u32, u64, i32, b8, f64, object };

// Byte width of one scalar; object has none and yields 0, but expected_json and collect_scalars
// branch off objects before a width is asked for.
std::size_t width_of(kind k) {
  switch (k) {
    case kind::u8:
    case kind::b8:
      return 1;
    case kind::u16:
      return 2;
    case kind::u32:
    case kind::i32:
      return 4;
    case kind::u64:
    case kind::f64:
      return 8;
    case kind::object:
      break;
  }
  return 0;
}

// A member of the host table; scalars leave nested empty, and the code never reads an object's own
// offset, only those of its nested members, which are absolute.
struct member {
  member(std::string k, kind t, std::size_t at, std::vector<member> inner = {})
      : key(std::move(k)), type(t), offset(at), nested(std::move(inner)) {}
  std::string key;
  kind type;
  std::size_t offset;           // from the start of the payload
  std::vector<member> nested;   // the members of an object, in order
};

// One event: its name, the payload size the library needs, and members in printed order, which
// must also be payload order here since the packing test does not sort.
struct layout {
  const char* name;
  std::size_t size;
  std::vector<member> members;
};

// A 16-byte timestamp object at `at`: f64 seconds, then two u32 at at+8 and at+12; timestamp_fixed
// packs three of them at 29, 45 and 61, ending at 77.
member timestamp_at(const char* key, std::size_t at) {
  return {key, kind::object, at,
          {{"stream_time_s", kind::f64, at}, {"real_time_ms", kind::u32, at + 8},
           {"corrected_time_ms", kind::u32, at + 12}}};
}

// Built once on first use and returned by reference, so member pointers taken by collect_scalars
// stay valid.
const std::vector<layout>& module_layouts() {
  using k = kind;
  // Each size is where the last scalar ends; frame_produced is a u8 at 0, an i32 at 1, then the
  // 16-byte timestamp at 5, giving 21.
  static const std::vector<layout> all = {
      {"/media_track/frame_produced", 21,
       {{"stream_index", k::u8, 0}, {"resource_id", k::i32, 1}, timestamp_at("timestamp", 5)}},
      {"/media_track/frame_skipped", 13,
       {{"stream_index", k::u8, 0}, {"resource_id", k::i32, 1}, {"stream_time_s", k::f64, 5}}},
      {"/media_track/frame_failed", 5, {{"stream_index", k::u8, 0}, {"result", k::i32, 1}}},
      {"/media_track/timestamp_fixed", 77,
       {{"stream_index", k::u8, 0},
        {"is_timestamp_jump", k::b8, 1},
        {"is_computing_desync", k::b8, 2},
        {"count_desync_values", k::u16, 3},
        {"desync_sum_ns", k::u64, 5},
        {"desync_correction_ns", k::u64, 13},
        {"elapsed_estimate_ns", k::u64, 21},
        timestamp_at("current_frame_timestamp", 29),
        timestamp_at("previous_frame_timestamp", 45),
        timestamp_at("first_frame_timestamp", 61)}},
      {"/stream_flow/on_track_frame", 13,
       {{"stream_index", k::u8, 0}, {"result", k::i32, 1}, {"resource_id", k::i32, 5},
        {"timestamp_ms", k::u32, 9}}},
      {"/stream_flow/on_encoder_frame", 9,
       {{"stream_index", k::u8, 0}, {"result", k::i32, 1}, {"resource_id", k::i32, 5}}},
      {"/stream_flow/on_bitstream_buffer", 17,
       {{"stream_index", k::u8, 0}, {"result", k::i32, 1}, {"buffer_ptr", k::u64, 5},
        {"buffer_size", k::u32, 13}}},
      {"/stream_flow/encode", 13,
       {{"stream_index", k::u8, 0}, {"track_resource_id", k::i32, 1},
        {"track_timestamp_ms", k::u32, 5}, {"encoder_resource_id", k::i32, 9}}},
      {"/audio_stream/frame_produced", 15,
       {{"timestamp", k::u32, 0}, {"sample_format", k::u16, 4}, {"sample_rate", k::u16, 6},
        {"samples_per_channel", k::u16, 8}, {"count_channels", k::u8, 10},
        {"data_size", k::u32, 11}}},
      {"/audio_stream/frame_copied", 12,
       {{"src_resource_id", k::i32, 0}, {"dst_resource_id", k::i32, 4}, {"duration_ms", k::u32, 8}}},
      {"/video_stream/frame_produced", 17,
       {{"timestamp", k::u32, 0}, {"format", k::u32, 4}, {"width", k::u16, 8},
        {"height", k::u16, 10}, {"data_size", k::u32, 12}, {"is_keyframe", k::b8, 16}}},
      {"/video_stream/frame_copied", 12,
       {{"src_resource_id", k::i32, 0}, {"dst_resource_id", k::i32, 4}, {"duration_ms", k::u32, 8}}},
      {"/audio_encoder_opus/encoded", 16,
       {{"input_resource_id", k::i32, 0}, {"count_samples", k::u32, 4}, {"duration_ms", k::u32, 8},
        {"output_size", k::u32, 12}}},
  };
  return all;
}

// Reassembles a little-endian value byte by byte, whatever the host's order.
uint64_t little_endian(const std::vector<uint8_t>& bytes, std::size_t at, std::size_t width) {
  uint64_t value = 0;
  // Byte i is shifted by 8*i, so bytes 34 12 give 0x1234; at() throws rather than read past the
  // payload.
  for (std::size_t i = 0; i < width; ++i) value |= uint64_t{bytes.at(at + i)} << (8 * i);
  return value;
}

// Formats one scalar the way the library's text is expected to look: signed for i32, %g for f64,
// plain unsigned for every other kind.
std::string value_text(const member& m, const std::vector<uint8_t>& bytes) {
  const uint64_t bits = little_endian(bytes, m.offset, width_of(m.type));
  switch (m.type) {
    case kind::i32:
      // Sign-extends through int32_t: bytes FF FF FF FF print -1.
      return std::to_string(static_cast<int32_t>(static_cast<uint32_t>(bits)));
    case kind::f64: {
      double value;
      // memcpy reinterprets the 64 bits as a double; after little_endian they are already in host
      // order.
      std::memcpy(&value, &bits, sizeof value);
      char text[64];
      // %g keeps six significant digits and drops trailing zeros: 2.5 prints 2.5, 0.0 prints 0,
      // 1.5e6 prints 1.5e+06 and 1e-7 prints 1e-07, as the documented examples expect.
      std::snprintf(text, sizeof text, "%g", value);
      return text;
    }
    default:
      return std::to_string(bits);  // every unsigned width, flags included, without a sign
  }
}

// Keys in table order, ", " between pairs, objects nested recursively; compared with the library's
// text exactly, so spacing counts.
std::string expected_json(const std::vector<member>& members, const std::vector<uint8_t>& bytes) {
  std::string out = "{";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i != 0) out += ", ";
    out += "\"" + members[i].key + "\": ";
    out += members[i].type == kind::object ? expected_json(members[i].nested, bytes)
                                           : value_text(members[i], bytes);
  }
  return out + "}";
}

// The scalar members in payload order, nested objects flattened.
void collect_scalars(const std::vector<member>& members, std::vector<const member*>& out) {
  // Depth first in declaration order, so a timestamp's three fields come right after the fields
  // listed before it.
  for (const member& m : members) {
    if (m.type == kind::object) {
      collect_scalars(m.nested, out);
    } else {
      out.push_back(&m);
    }
  }
}

// ---- The host ------------------------------------------------------------------

struct host_allocator {
  // Counted per call so host_print can check one allocation for each non-empty payload and a free
  // for each allocation.
  int allocations = 0;
  int frees = 0;
  // Captureless lambdas convert to plain function pointers; self is this, so the allocator must
  // not outlive the host_allocator it came from.
  sv_event_allocator as_allocator() {
    return {this,
            [](void* self, std::size_t size) {
              ++static_cast<host_allocator*>(self)->allocations;
              return std::malloc(size);
            },
            [](void* self, void* block) {
              ++static_cast<host_allocator*>(self)->frees;
              std::free(block);
            }};
  }
};

// Walks a one-event trace through `lib` as a host does and returns the event's
// JSON text, or nothing when the library did not decode the payload.
std::optional<std::string> host_print(const loaded_library& lib, const char* name,
                                      const std::vector<uint8_t>& payload) {
  // Type id 4 names the event, then one event of id 4 with timestamp 99 carries the payload.
  sv::test::fake_source source({sv::test::assign{4, name}, sv::test::event{4, 99, payload}});
  const sv_buffer_source s = source.as_source();
  sv_iterator_interface it{};
  lib.sv_buffer_iterator_create(&s, &it);
  lib.zizarurar_register_events(it.object, it.type_name(it.object));

  std::optional<std::string> text;
  // The trace must yield its single event.
  EXPECT_TRUE(it.advance(it.object)) << name;
  const sv_event_descriptor* d = it.event_descriptor(it.object);
  EXPECT_NE(d, nullptr) << name;
  // Without a descriptor nothing can be decoded; text stays empty and the expectation above has
  // already failed.
  if (d != nullptr) {
    EXPECT_STREQ(it.event_name(it.object), name);
    const void* data = nullptr;
    uint32_t size = 0;
    lib.sv_buffer_iterator_get_raw_data(it.object, &data, &size);
    EXPECT_EQ(size, payload.size());

    host_allocator memory;
    const sv_event_allocator allocator = memory.as_allocator();
    // A null record means the library did not decode the payload; the caller then gets
    // std::nullopt.
    void* record = d->decode(it.object, &allocator);
    if (record != nullptr) {
      sv::test::recording_printer out;
      const sv_event_printer printer = out.as_printer();
      d->print(record, &printer);
      text = out.text;
    }
    // release runs whether or not decode produced a record.
    d->release(record, &allocator);
    // Any non-empty payload costs exactly one allocation, even one a too-short length makes decode
    // reject, an empty one none, and frees must balance either way.
    EXPECT_EQ(memory.allocations, payload.empty() ? 0 : 1) << name;
    EXPECT_EQ(memory.frees, memory.allocations) << name;
  }
  // The one-event trace is exhausted after the first advance.
  EXPECT_FALSE(it.advance(it.object));
  it.destroy(it.object);
  EXPECT_EQ(source.disposed, 1);
  return text;
}

// A byte pattern in which neighbouring bytes differ (byte order shows) and
// about half of the bytes have their top bit set; its complement flips every
// field's top bit, so each signed field is seen both negative and positive.
std::vector<uint8_t> pattern(std::size_t size, uint8_t flip) {
  std::vector<uint8_t> bytes;
  // Steps by 0x3D modulo 256 from 0x5A (5A, 97, D4, 11, …), so neighbours differ; byte i does not
  // depend on size, so a longer pattern begins with a shorter one.
  for (std::size_t i = 0; i < size; ++i) bytes.push_back(static_cast<uint8_t>((0x5A + 0x3D * i) ^ flip));
  return bytes;
}

// Scalars in declaration order must tile each payload from 0 to its stated size without gap or
// overlap, e.g. timestamp_fixed ends at 77.
TEST(ModuleLibrary, HostTableIsPackedBackToBack) {
  ASSERT_EQ(module_layouts().size(), 13u);
  for (const layout& l : module_layouts()) {
    std::vector<const member*> scalars;
    collect_scalars(l.members, scalars);
    std::size_t end = 0;
    for (const member* m : scalars) {
      EXPECT_EQ(m->offset, end) << l.name << " " << m->key;
      // end is where the next scalar must start.
      end = m->offset + width_of(m->type);
    }
    EXPECT_EQ(end, l.size) << l.name;
  }
}

// For each event and for both the plain and the complemented pattern: the exact payload prints the
// table's JSON, one extra trailing byte is ignored, and a payload one byte short or empty does not
// decode.
TEST(ModuleLibrary, EveryEventPrintsItsWireFieldsAndNeedsItsWholeLayout) {
  loaded_library lib(SV_MODULE_LIBRARY_PATH);
  for (const layout& l : module_layouts()) {
    for (const uint8_t flip : {uint8_t{0x00}, uint8_t{0xFF}}) {
      SCOPED_TRACE(std::string(l.name) + (flip ? " complemented" : ""));
      // Slicing the longer payload keeps all three sharing their leading bytes, so one expected
      // text serves both exact and longer.
      const std::vector<uint8_t> longer = pattern(l.size + 1, flip);
      const std::vector<uint8_t> exact(longer.begin(), longer.end() - 1);
      const std::vector<uint8_t> shorter(exact.begin(), exact.end() - 1);
      const std::string expected = expected_json(l.members, exact);

      EXPECT_EQ(host_print(lib, l.name, exact), expected);
      EXPECT_EQ(host_print(lib, l.name, longer), expected);
      EXPECT_EQ(host_print(lib, l.name, shorter), std::nullopt);
      EXPECT_EQ(host_print(lib, l.name, {}), std::nullopt);
    }
  }
}

// Hand-chosen payloads with known text pin down what the pattern may miss: all-ones fields, the
// i32 extremes, u64 past the signed range and %g formatting.
TEST(ModuleLibrary, DocumentedValuesPrintExactly) {
  const std::string zero_stamp = R"({"stream_time_s": 0, "real_time_ms": 0, "corrected_time_ms": 0})";
  struct example {
    const char* name;
    le_bytes payload;
    std::string text;
  };
  // le_bytes appends fields little-endian in call order and fill(n, b) appends n copies of b, so
  // fill(4, 0xFF) in an i32 slot prints -1 and fill(2, 0xFF) in a u16 slot prints 65535;
  // -2147483647 - 1 writes the int minimum without a literal int cannot hold.
  const example examples[] = {
      {"/media_track/frame_produced", le_bytes{}.u8(0).i32(12).f64(2.5).u32(250).u32(248),
       R"({"stream_index": 0, "resource_id": 12, "timestamp": {"stream_time_s": 2.5, "real_time_ms": 250, "corrected_time_ms": 248}})"},
      {"/media_track/frame_produced", le_bytes{}.u8(255).fill(4, 0xFF).f64(1.5e6).u32(0).u32(0),
       R"({"stream_index": 255, "resource_id": -1, "timestamp": {"stream_time_s": 1.5e+06, "real_time_ms": 0, "corrected_time_ms": 0}})"},
      {"/media_track/frame_skipped", le_bytes{}.u8(1).i32(7).f64(0.04),
       R"({"stream_index": 1, "resource_id": 7, "stream_time_s": 0.04})"},
      {"/media_track/frame_skipped", le_bytes{}.u8(1).i32(7).f64(0.0),
       R"({"stream_index": 1, "resource_id": 7, "stream_time_s": 0})"},
      {"/media_track/frame_failed", le_bytes{}.u8(0).i32(-1),
       R"({"stream_index": 0, "result": -1})"},
      {"/media_track/timestamp_fixed", le_bytes{}.fill(77, 0),
       R"({"stream_index": 0, "is_timestamp_jump": 0, "is_computing_desync": 0, "count_desync_values": 0, )"
       R"("desync_sum_ns": 0, "desync_correction_ns": 0, "elapsed_estimate_ns": 0, )"
       R"("current_frame_timestamp": )" + zero_stamp + R"(, "previous_frame_timestamp": )" + zero_stamp +
           R"(, "first_frame_timestamp": )" + zero_stamp + "}"},
      {"/media_track/timestamp_fixed",
       le_bytes{}.u8(3).u8(2).u8(1).u16(65535).u64(1).fill(8, 0xFF).u64(uint64_t{1} << 63)
           .f64(2.5).u32(250).u32(248).f64(-1.0).u32(4294967295u).u32(1).f64(1e-7).u32(0).u32(7),
       R"({"stream_index": 3, "is_timestamp_jump": 2, "is_computing_desync": 1, "count_desync_values": 65535, )"
       R"("desync_sum_ns": 1, "desync_correction_ns": 18446744073709551615, "elapsed_estimate_ns": 9223372036854775808, )"
       R"("current_frame_timestamp": {"stream_time_s": 2.5, "real_time_ms": 250, "corrected_time_ms": 248}, )"
       R"("previous_frame_timestamp": {"stream_time_s": -1, "real_time_ms": 4294967295, "corrected_time_ms": 1}, )"
       R"("first_frame_timestamp": {"stream_time_s": 1e-07, "real_time_ms": 0, "corrected_time_ms": 7}})"},
      {"/stream_flow/on_track_frame", le_bytes{}.u8(2).i32(0).i32(17).u32(40),
       R"({"stream_index": 2, "result": 0, "resource_id": 17, "timestamp_ms": 40})"},
      {"/stream_flow/on_encoder_frame", le_bytes{}.u8(255).fill(4, 0xFF).i32(-2147483647 - 1),
       R"({"stream_index": 255, "result": -1, "resource_id": -2147483648})"},
      {"/stream_flow/on_bitstream_buffer", le_bytes{}.u8(0).i32(0).u64(640).u32(96),
       R"({"stream_index": 0, "result": 0, "buffer_ptr": 640, "buffer_size": 96})"},
      {"/stream_flow/encode", le_bytes{}.u8(1).i32(-5).u32(4294967295u).i32(2147483647),
       R"({"stream_index": 1, "track_resource_id": -5, "track_timestamp_ms": 4294967295, "encoder_resource_id": 2147483647})"},
      {"/audio_stream/frame_produced", le_bytes{}.u32(960).u16(1).u16(48000).u16(480).u8(2).u32(960),
       R"({"timestamp": 960, "sample_format": 1, "sample_rate": 48000, "samples_per_channel": 480, "count_channels": 2, "data_size": 960})"},
      {"/audio_stream/frame_produced", le_bytes{}.u32(0).u16(0).fill(2, 0xFF).u16(0).u8(255).u32(0),
       R"({"timestamp": 0, "sample_format": 0, "sample_rate": 65535, "samples_per_channel": 0, "count_channels": 255, "data_size": 0})"},
      {"/audio_stream/frame_copied", le_bytes{}.i32(3).i32(9).u32(2),
       R"({"src_resource_id": 3, "dst_resource_id": 9, "duration_ms": 2})"},
      {"/video_stream/frame_copied", le_bytes{}.i32(3).i32(9).u32(2),
       R"({"src_resource_id": 3, "dst_resource_id": 9, "duration_ms": 2})"},
      {"/audio_stream/frame_copied", le_bytes{}.fill(4, 0xFF).i32(9).u32(2),
       R"({"src_resource_id": -1, "dst_resource_id": 9, "duration_ms": 2})"},
      {"/video_stream/frame_produced", le_bytes{}.u32(33).u32(0).u16(640).u16(360).u32(512).u8(1),
       R"({"timestamp": 33, "format": 0, "width": 640, "height": 360, "data_size": 512, "is_keyframe": 1})"},
      {"/video_stream/frame_produced", le_bytes{}.u32(33).u32(0).fill(2, 0xFF).u16(360).u32(512).u8(2),
       R"({"timestamp": 33, "format": 0, "width": 65535, "height": 360, "data_size": 512, "is_keyframe": 2})"},
      {"/audio_encoder_opus/encoded", le_bytes{}.i32(5).u32(960).u32(20).u32(143),
       R"({"input_resource_id": 5, "count_samples": 960, "duration_ms": 20, "output_size": 143})"},
      {"/audio_encoder_opus/encoded", le_bytes{}.i32(5).fill(4, 0xFF).u32(20).u32(143),
       R"({"input_resource_id": 5, "count_samples": 4294967295, "duration_ms": 20, "output_size": 143})"},
  };
  loaded_library lib(SV_MODULE_LIBRARY_PATH);
  for (const example& e : examples) {
    EXPECT_EQ(host_print(lib, e.name, e.payload.bytes()), e.text) << e.name;
  }
}

// ---- Both libraries in one process ------------------------------------------------

const char* const kModuleNames[] = {
    "/media_track/frame_produced",   "/media_track/frame_skipped",
    "/media_track/frame_failed",     "/media_track/timestamp_fixed",
    "/stream_flow/on_track_frame",   "/stream_flow/on_encoder_frame",
    "/stream_flow/on_bitstream_buffer", "/stream_flow/encode",
    "/audio_stream/frame_produced",  "/audio_stream/frame_copied",
    "/video_stream/frame_produced",  "/video_stream/frame_copied",
    "/audio_encoder_opus/encoded",
};
// A core event name, used to check that the module library does not know it.
constexpr const char* kCoreName = "/pipeline/acquired_output";

// An iterator of one library over an empty trace, destroyed with the scope.
class library_iterator {
 public:
  // The iterator reads from source_, a member built before this body runs and an empty trace by
  // default.
  explicit library_iterator(const loaded_library& lib) {
    const sv_buffer_source s = source_.as_source();
    lib.sv_buffer_iterator_create(&s, &it_);
  }
  // The body runs before member destruction, so the iterator is destroyed while source_ still
  // exists.
  ~library_iterator() { it_.destroy(it_.object); }
  // Copies are deleted because two copies would destroy the same iterator twice.
  library_iterator(const library_iterator&) = delete;
  library_iterator& operator=(const library_iterator&) = delete;

  void* object() const { return it_.object; }
  const sv_event_descriptor* find(const char* name) const {
    return it_.find_descriptor(it_.object, name);
  }

 private:
  sv::test::fake_source source_;
  sv_iterator_interface it_{};
};

// Each two-library test runs once with local and once with global symbol binding.
constexpr int kLoadModes[] = {RTLD_NOW | RTLD_LOCAL, RTLD_NOW | RTLD_GLOBAL};

TEST(TwoLibraries, EachIteratorLogsToItsOwnLibrarysLogger) {
  for (const int mode : kLoadModes) {
    SCOPED_TRACE(mode & RTLD_GLOBAL ? "RTLD_GLOBAL" : "RTLD_LOCAL");
    loaded_library core(SV_CORE_LIBRARY_PATH, mode);
    loaded_library module(SV_MODULE_LIBRARY_PATH, mode);
    sv::test::recording_logger core_log, module_log;
    const sv_logger* core_previous = core.sv_set_logger(&core_log.logger);
    const sv_logger* module_previous = module.sv_set_logger(&module_log.logger);
    {
      // Both iterators are destroyed at the closing brace, before the loggers are restored.
      library_iterator core_it(core), module_it(module);
      // A name registered twice is logged by the iterator that saw it.
      const sv_event_descriptor host{"/host/event", nullptr, nullptr, nullptr};
      // A descriptor holding only a name is enough to register; the repeat produces exactly one
      // message, on the core logger only.
      core.sv_buffer_iterator_register_event(core_it.object(), &host);
      core.sv_buffer_iterator_register_event(core_it.object(), &host);
      ASSERT_EQ(core_log.messages.size(), 1u);
      EXPECT_TRUE(module_log.messages.empty());

      // The first call registers all 13 names silently; the second logs one duplicate message per
      // name, in catalogue order, each quoting the name in single quotes.
      module.zizarurar_register_events(module_it.object(), "buffer");
      module.zizarurar_register_events(module_it.object(), "buffer");
      EXPECT_EQ(core_log.messages.size(), 1u);
      ASSERT_EQ(module_log.messages.size(), std::size(kModuleNames));
      for (std::size_t i = 0; i < std::size(kModuleNames); ++i) {
        EXPECT_NE(module_log.messages[i].message.find(std::string("'") + kModuleNames[i] + "'"),
                  std::string::npos);
      }
    }
    core.sv_set_logger(core_previous);
    module.sv_set_logger(module_previous);
  }
}

TEST(TwoLibraries, EachLibraryStartsItsOwnClock) {
  for (const int mode : kLoadModes) {
    SCOPED_TRACE(mode & RTLD_GLOBAL ? "RTLD_GLOBAL" : "RTLD_LOCAL");
    // Both must be freshly loaded, so that their clocks have not started yet.
    ASSERT_EQ(dlopen(SV_CORE_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr);
    // RTLD_NOLOAD returns null unless the library is already resident, so a library still loaded
    // from an earlier run would fail here.
    ASSERT_EQ(dlopen(SV_MODULE_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr);

    loaded_library core(SV_CORE_LIBRARY_PATH, mode);
    // Readings are in nanoseconds (kMillisecond is 10^6); each first reading must come within 50
    // ms of its library's load.
    const int64_t core_first = core.sv_get_timestamp();
    core.sv_sleep_ms(50);
    loaded_library module(SV_MODULE_LIBRARY_PATH, mode);
    const int64_t module_first = module.sv_get_timestamp();
    // Read after the module's first reading, so the difference spans at least the 50 ms sleep:
    // 50,000,000 - 2,000 = 49,998,000 ns at minimum.
    const int64_t core_now = core.sv_get_timestamp();

    constexpr int64_t kMillisecond = 1000000;
    EXPECT_GE(core_first, 0);
    EXPECT_LT(core_first, 50 * kMillisecond);
    EXPECT_GE(module_first, 0);
    EXPECT_LT(module_first, 50 * kMillisecond);
    // The core clock started at least the 50 ms sleep before the module clock
    // (a reading truncates to whole microseconds, hence the slack).
    EXPECT_GE(core_now - module_first, 50 * kMillisecond - 2000);
  }
}

// Each library's register call fills only its own iterator: the core name is found only through
// core, and each of the 13 module names only through module, in both load modes.
TEST(TwoLibraries, EachLibraryRegistersOnlyItsOwnCatalogue) {
  for (const int mode : kLoadModes) {
    SCOPED_TRACE(mode & RTLD_GLOBAL ? "RTLD_GLOBAL" : "RTLD_LOCAL");
    loaded_library core(SV_CORE_LIBRARY_PATH, mode);
    loaded_library module(SV_MODULE_LIBRARY_PATH, mode);
    library_iterator core_it(core), module_it(module);
    core.zizarurar_register_events(core_it.object(), "buffer");
    module.zizarurar_register_events(module_it.object(), "buffer");

    ASSERT_NE(core_it.find(kCoreName), nullptr);
    EXPECT_STREQ(core_it.find(kCoreName)->name, kCoreName);
    EXPECT_EQ(module_it.find(kCoreName), nullptr);
    for (const char* name : kModuleNames) {
      EXPECT_EQ(core_it.find(name), nullptr) << name;
      ASSERT_NE(module_it.find(name), nullptr) << name;
      EXPECT_STREQ(module_it.find(name)->name, name);
    }
  }
}

}  // namespace
