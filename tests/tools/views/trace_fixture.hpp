// Hand-made traces for the timeline and report tests: payload bytes, a
// trace builder that assigns ids on first use, and a walk through the real
// libraries that hands each event to a callback with its interned name, its
// fields and its text.
#pragma once

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/both_libraries.hpp"
#include "tests/support/name_book.hpp"
#include "tools/host/host.hpp"
#include "tools/input/trace_file.hpp"
#include "tools/record/printer.hpp"
#include "tools/record/record_fields.hpp"
#include "tools/support/json_text.hpp"
#include "tools/support/le_fields.hpp"
#include "tools/walk/walk.hpp"

namespace svt::testing {

// Little-endian payload of a hand-made event.
struct bytes : le_fields<bytes> {
  std::vector<uint8_t> b;
  bytes& append(const uint8_t* data, int count) {
    b.insert(b.end(), data, data + count);
    return *this;
  }
  bytes& zeros(int n) {
    b.insert(b.end(), static_cast<std::size_t>(n), uint8_t{0});
    return *this;
  }
};

inline bytes module(uint64_t pipeline, uint8_t index) { return bytes{}.u64(pipeline).u8(index); }
inline bytes frame(uint8_t stream, uint32_t ts) { return bytes{}.u64(0x10).u8(stream).u32(ts); }
inline bytes buffering(uint32_t stream, int64_t frozen) {
  bytes p;
  p.u32(stream).u32(1).i64(frozen).i64(0).i64(500).u32(2).i64(0);
  p.u32(3).i64(0).i64(0).i64(0);  // available frames
  return p.i64(250).i64(0);       // have buffered, have decoded
}
inline bytes transfer(uint64_t socket, uint64_t transferred, uint64_t error = 0) {
  bytes p;
  p.u64(socket).u64(0xabc).u32(1).u64(transferred).u64(transferred).zeros(72);
  return p.u64(transferred).u64(error);
}

// A trace built event by event, with ids assigned on first use.
class trace_builder {
 public:
  trace_builder& at(uint64_t ts, const std::string& name, const bytes& payload) {
    auto [it, fresh] = ids_.try_emplace(name, static_cast<uint32_t>(ids_.size() + 1));
    if (fresh) w_.assign(it->second, name);
    w_.event(it->second, ts, payload.b);
    return *this;
  }
  trace_builder& unknown_id(uint64_t ts) {
    w_.event(999, ts, std::vector<uint8_t>{1, 2, 3});
    return *this;
  }
  const std::vector<uint8_t>& data() const { return w_.bytes(); }

 private:
  trace_writer w_;
  std::map<std::string, uint32_t> ids_;
};

// Walks `trace` the way svtrace does and feeds every event to `add` as
// (name_info&, const walk_event&, const field_capture*, const std::string& text).
template <class Add>
void walk_trace(const std::vector<uint8_t>& trace, Add&& add) {
  name_book names;
  const auto libs = both_libraries();
  log_sink sink("test", true);
  for (auto* l : libs) sink.attach(*l);
  trace_walker walker(trace, libs, sink);
  field_capture capture;
  std::string text;
  const sv_event_printer printer = make_printer(text);
  walk_event ev;
  while (walker.next(ev)) {
    void* record = walker.decode(ev);
    text.clear();
    capture.clear();
    if (record != nullptr) {
      ev.descriptor->print(record, &printer);
      ev.descriptor->print(record, &capture.printer());
    }
    add(names(ev.name), ev, record ? &capture : nullptr, text);
    walker.release(ev, record);
  }
}

}  // namespace svt::testing
