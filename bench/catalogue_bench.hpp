// Decode + print benchmarks for every descriptor of a catalogue group.
//
// The iterator stands on one event whose payload is a fixed byte pattern long
// enough for any event; each iteration decodes it through the descriptor,
// prints it into an in-memory printer and releases it.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "sv/buffer.h"

namespace sv::bench {

// A printer that appends to one reusable buffer: literals as they stand,
// values through vsnprintf.
struct memory_printer {
  std::string out;
  static void write(void* self, const char* format, ...) {
    auto& p = *static_cast<memory_printer*>(self);
    if (std::strchr(format, '%') == nullptr) {
      p.out += format;
      return;
    }
    char text[64];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    p.out.append(text, static_cast<std::size_t>(n));
  }
};

// A source that names id 1 once, then stands on the same event forever.
struct one_event_source {
  std::vector<uint8_t> payload;
  const char* name = nullptr;
  static bool has_more(void*) { return true; }
  static bool read_assignment(void* self, sv_id_assignment* a) {
    auto& s = *static_cast<one_event_source*>(self);
    if (s.name == nullptr) return false;
    a->id = 1;
    a->name = s.name;
    s.name = nullptr;
    return true;
  }
  static bool read_event(void* self, sv_event_entry* e) {
    auto& s = *static_cast<one_event_source*>(self);
    if (s.name != nullptr) return false;
    e->id = 1;
    e->data = s.payload.data();
    e->size = static_cast<uint32_t>(s.payload.size());
    return true;
  }
  static void dispose(void*) {}
};

inline void decode_print_release(benchmark::State& state, const sv_event_descriptor* d) {
  one_event_source source;
  source.name = d->name;
  for (int i = 0; i < 256; ++i) source.payload.push_back(static_cast<uint8_t>(i * 37 + 11));
  const sv_buffer_source s{&source, &one_event_source::has_more, &one_event_source::read_assignment,
                           &one_event_source::read_event, &one_event_source::dispose};
  sv_iterator_interface it;
  sv_buffer_iterator_create(&s, &it);
  it.advance(it.object);

  const sv_event_allocator allocator{
      nullptr, [](void*, std::size_t n) { return std::malloc(n); },
      [](void*, void* p) { std::free(p); }};
  memory_printer printer;
  printer.out.reserve(4096);
  const sv_event_printer p{&printer, &memory_printer::write};
  std::size_t bytes = 0;
  for (auto _ : state) {
    printer.out.clear();
    void* record = d->decode(it.object, &allocator);
    d->print(record, &p);
    d->release(record, &allocator);
    bytes += printer.out.size();
    benchmark::DoNotOptimize(printer.out.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  it.destroy(it.object);
}

inline void register_decode_print(std::span<const sv_event_descriptor> group) {
  for (const sv_event_descriptor& d : group) {
    benchmark::RegisterBenchmark((std::string("decode_print") + d.name).c_str(),
                                 &decode_print_release, &d);
  }
}

}  // namespace sv::bench
