// Little-endian payload builder for tests: le_bytes{}.u64(640).u8(1).bytes().
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace sv::test {

class le_bytes {
 public:
  le_bytes& u8(uint8_t v) { return put(v, 1); }
  le_bytes& u16(uint16_t v) { return put(v, 2); }
  le_bytes& u32(uint32_t v) { return put(v, 4); }
  le_bytes& u64(uint64_t v) { return put(v, 8); }
  le_bytes& i32(int32_t v) { return put(static_cast<uint32_t>(v), 4); }
  le_bytes& i64(int64_t v) { return put(static_cast<uint64_t>(v), 8); }
  le_bytes& f64(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return put(bits, 8);
  }
  le_bytes& fill(std::size_t count, uint8_t value) {
    bytes_.insert(bytes_.end(), count, value);
    return *this;
  }
  le_bytes drop_last(std::size_t count) const {
    le_bytes copy = *this;
    copy.bytes_.resize(bytes_.size() - count);
    return copy;
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }

 private:
  le_bytes& put(uint64_t v, int width) {
    for (int i = 0; i < width; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  std::vector<uint8_t> bytes_;
};

}  // namespace sv::test
