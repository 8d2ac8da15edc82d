// The little-endian payload of one generated event, built field by field in
// place. The largest record of the catalogues is 124 bytes.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>

namespace svt {

class payload {
 public:
  static constexpr std::size_t kCapacity = 128;

  payload& u8(uint64_t v) { return put(v, 1); }
  payload& u16(uint64_t v) { return put(v, 2); }
  payload& u32(uint64_t v) { return put(v, 4); }
  payload& u64(uint64_t v) { return put(v, 8); }
  payload& i32(int64_t v) { return put(static_cast<uint64_t>(v), 4); }
  payload& i64(int64_t v) { return put(static_cast<uint64_t>(v), 8); }
  payload& f64(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return put(bits, 8);
  }
  void clear() { size_ = 0; }
  std::span<const uint8_t> bytes() const { return {bytes_.data(), size_}; }

 private:
  payload& put(uint64_t v, int width) {
    // A record past the capacity is a mistake in a generator, never input.
    if (size_ + static_cast<std::size_t>(width) > kCapacity) throw std::logic_error("generated payload too large");
    for (int i = 0; i < width; ++i) bytes_[size_++] = static_cast<uint8_t>(v >> (8 * i));
    return *this;
  }
  std::array<uint8_t, kCapacity> bytes_{};
  std::size_t size_ = 0;
};

}  // namespace svt
