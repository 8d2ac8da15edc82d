// Integers as decimal text, exactly as printf's %u, %llu, %i and %lli (and
// std::to_chars) write them, with the length found up front instead of by a
// loop of comparisons: the printer's conversions and the dump wrapper's
// timestamps use it.
#pragma once

#include <cstdint>
#include <cstring>

namespace svt {

inline constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Digits in `v`: 1 to 20.
inline unsigned decimal_length(uint64_t v) noexcept {
  static constexpr uint64_t kPowers[20] = {1ull,
                                           10ull,
                                           100ull,
                                           1000ull,
                                           10000ull,
                                           100000ull,
                                           1000000ull,
                                           10000000ull,
                                           100000000ull,
                                           1000000000ull,
                                           10000000000ull,
                                           100000000000ull,
                                           1000000000000ull,
                                           10000000000000ull,
                                           100000000000000ull,
                                           1000000000000000ull,
                                           10000000000000000ull,
                                           100000000000000000ull,
                                           1000000000000000000ull,
                                           10000000000000000000ull};
  const uint64_t w = v | 1;  // 0 has one digit, as 1 does
  // 1233 / 4096 is just above log10(2): t is the digit count of 2^bits, less one.
  const unsigned t = (static_cast<unsigned>(64 - __builtin_clzll(w)) * 1233) >> 12;
  return t + 1 - (w < kPowers[t] ? 1 : 0);
}

// Writes `v` at `p` (room for 20 characters) and returns the end.
inline char* write_decimal(char* p, uint64_t v) noexcept {
  const unsigned n = decimal_length(v);
  char* q = p + n;
  while (v >= 100) {
    const uint64_t pair = v % 100;
    v /= 100;
    q -= 2;
    std::memcpy(q, kDigitPairs + 2 * pair, 2);
  }
  if (v >= 10) {
    std::memcpy(q - 2, kDigitPairs + 2 * v, 2);
  } else {
    q[-1] = static_cast<char>('0' + v);
  }
  return p + n;
}

// Writes `v` at `p` (room for 20 characters) and returns the end.
inline char* write_decimal(char* p, int64_t v) noexcept {
  uint64_t magnitude = static_cast<uint64_t>(v);
  if (v < 0) {
    *p++ = '-';
    magnitude = 0 - magnitude;
  }
  return write_decimal(p, magnitude);
}

}  // namespace svt
