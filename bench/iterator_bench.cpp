// Advance over a long in-memory trace: events per second, and proof that an
// advance allocates nothing (runtime allocations are counted by the hook).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "lib/common/alloc.hpp"
#include "sv/buffer.h"

namespace {

// Entries laid out as a host would after splitting a buffer: 64 names
// assigned up front, then events cycling through the ids.
struct memory_trace {
  std::vector<std::string> names;
  std::vector<uint8_t> payload = std::vector<uint8_t>(32, 7);
  std::size_t assignments_left = 0, events_left = 0, next_id = 0;
  uint64_t timestamp = 0;

  static memory_trace& self(void* p) { return *static_cast<memory_trace*>(p); }
  static bool has_more(void* p) { return self(p).assignments_left + self(p).events_left > 0; }
  static bool read_assignment(void* p, sv_id_assignment* a) {
    auto& t = self(p);
    if (t.assignments_left == 0) return false;
    const std::size_t index = t.names.size() - t.assignments_left--;
    a->id = static_cast<uint32_t>(index);
    a->name = t.names[index].c_str();
    return true;
  }
  static bool read_event(void* p, sv_event_entry* e) {
    auto& t = self(p);
    if (t.assignments_left > 0 || t.events_left == 0) return false;
    --t.events_left;
    e->id = static_cast<uint32_t>(t.next_id++ % t.names.size());
    e->timestamp = ++t.timestamp;
    e->data = t.payload.data();
    e->size = static_cast<uint32_t>(t.payload.size());
    return true;
  }
  static void dispose(void*) {}
};

void Advance(benchmark::State& state) {
  const auto events = static_cast<std::size_t>(state.range(0));
  memory_trace trace;
  for (int i = 0; i < 64; ++i) trace.names.push_back("/bench/event_" + std::to_string(i));
  const sv_buffer_source source{&trace, &memory_trace::has_more, &memory_trace::read_assignment,
                                &memory_trace::read_event, &memory_trace::dispose};
  long allocations = 0, advances = 0;
  for (auto _ : state) {
    state.PauseTiming();
    trace.assignments_left = trace.names.size();
    trace.events_left = events;
    sv_iterator_interface it;
    sv_buffer_iterator_create(&source, &it);
    sv::mem::fail_request(-1);  // resets the request counter
    state.ResumeTiming();
    uint64_t sum = 0;
    while (it.advance(it.object)) sum += it.event_timestamp(it.object);
    benchmark::DoNotOptimize(sum);
    state.PauseTiming();
    allocations += sv::mem::requests_seen();
    advances += static_cast<long>(events);
    it.destroy(it.object);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(advances));
  state.counters["runtime_allocations_per_advance"] =
      static_cast<double>(allocations) / static_cast<double>(advances);
}
BENCHMARK(Advance)->Arg(1 << 20);

}  // namespace
