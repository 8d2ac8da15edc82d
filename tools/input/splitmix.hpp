// splitmix64: tiny, well mixed and the same on every platform (unlike the
// standard distributions), so a seed gives the same trace everywhere.
#pragma once

#include <cstdint>

namespace svt {

class splitmix {
 public:
  explicit splitmix(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // n > 0; the small modulo bias does not matter for test data.
  uint64_t below(uint64_t n) { return next() % n; }
  int64_t between(int64_t low, int64_t high) {
    return low + static_cast<int64_t>(below(static_cast<uint64_t>(high - low + 1)));
  }
  bool chance(unsigned percent) { return below(100) < percent; }
  // One in `per_mille` thousandths.
  bool chance_per_mille(unsigned per_mille) { return below(1000) < per_mille; }

 private:
  uint64_t state_;
};

}  // namespace svt
