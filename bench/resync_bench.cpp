// Reading past damage (--keep-going): what the resume rule costs and how
// often it is wrong.
//   BM_ScanNoise          a good trace followed by 8 MiB of random bytes, read
//                         to the end through trace_stream: the scan's speed
//                         (bytes/s) and the entries it takes from the noise
//                         (counter invented; every one is a false resume);
//   BM_ResumeInsideEntries/K  damage that ends inside an entry of a generated
//                         trace, at every byte of every entry: the scan from
//                         there must resume at the entry that follows. With K
//                         entries in a row required: false (resumed earlier,
//                         inside the entry's bytes) and late (the following
//                         entry was passed over), per damage end.
// Figures and commands are in docs/performance.md ("Reading past damage").
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "tools/input/generate.hpp"
#include "tools/input/resync.hpp"
#include "tools/input/trace_file.hpp"

namespace {

using namespace svt;

std::vector<uint8_t> generated(uint64_t events, uint64_t seed) {
  trace_writer w;
  generate_trace(w, events, seed);
  return w.bytes();
}

void BM_ScanNoise(benchmark::State& state) {
  std::vector<uint8_t> bytes = generated(1000, 1);
  const std::size_t good = bytes.size();
  std::mt19937_64 r(static_cast<uint64_t>(state.range(0)));
  for (std::size_t i = 0; i < (8u << 20); i += 8) {
    const uint64_t v = r();
    bytes.insert(bytes.end(), reinterpret_cast<const uint8_t*>(&v), reinterpret_cast<const uint8_t*>(&v) + 8);
  }
  uint64_t invented = 0;
  for (auto _ : state) {
    trace_stream s;
    s.set_keep_going(true);
    if (s.open_memory(bytes, 1 << 20)) state.SkipWithError("open");
    entry e;
    while (s.next(e) == entry_source::status::entry)
      if (e.offset >= good) ++invented;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (bytes.size() - good)));
  state.counters["invented"] = static_cast<double>(invented);
}
BENCHMARK(BM_ScanNoise)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

void BM_ResumeInsideEntries(benchmark::State& state) {
  const auto k = static_cast<unsigned>(state.range(0));
  uint64_t starts = 0, wrong = 0, late = 0;
  for (auto _ : state) {
    starts = wrong = late = 0;
    for (const uint64_t seed : {1, 2, 3}) {
      const std::vector<uint8_t> bytes = generated(20000, seed);
      std::vector<uint64_t> at;
      std::vector<resume_context> before;  // the last event before each entry
      entry_reader reader(bytes);
      entry e;
      resume_context last;
      while (reader.next(e) == entry_source::status::entry) {
        at.push_back(e.offset);
        before.push_back(last);
        if (e.kind == entry_kind::event) last = {true, e.timestamp};
      }
      at.push_back(bytes.size());
      before.push_back(last);
      const uint8_t* p = bytes.data();
      for (std::size_t i = 0; i + 1 < at.size(); ++i) {
        const uint64_t next = at[i + 1];
        for (uint64_t from = at[i] + 1; from < next; ++from) {
          ++starts;
          uint64_t found = UINT64_MAX;
          for (uint64_t c = from; c < bytes.size() && found == UINT64_MAX; ++c) {
            if (p[c] != 1 && p[c] != 2) continue;
            if (check_resume(p + c, bytes.size() - c, bytes.size() - c, c, before[i], k) ==
                resume_verdict::resume)
              found = c;
          }
          if (found < next) ++wrong;
          if (found > next && next < bytes.size()) ++late;  // the last entry has none after it
        }
      }
    }
  }
  state.counters["starts"] = static_cast<double>(starts);
  state.counters["false"] = static_cast<double>(wrong);
  state.counters["late"] = static_cast<double>(late);
}
BENCHMARK(BM_ResumeInsideEntries)->DenseRange(1, 5)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
