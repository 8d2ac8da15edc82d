// Little-endian payload builder for tests: le_bytes{}.u64(640).u8(1).bytes().
#pragma once

#include <cstdint>
#include <cstddef>
#include <vector>

#include "tools/support/le_fields.hpp"

namespace sv::test {

// The le_fields base builds each field and writes its bytes through the private append, which is
// why it is a friend; each call returns *this, so fields chain.
class le_bytes : public svt::le_fields<le_bytes> {
 public:
  le_bytes& fill(std::size_t count, uint8_t value) {
    bytes_.insert(bytes_.end(), count, value);
    return *this;
  }
  // Leaves this builder as it is and returns a shortened copy; count must be at most size().
  le_bytes drop_last(std::size_t count) const {
    le_bytes copy = *this;
    copy.bytes_.resize(bytes_.size() - count);
    return copy;
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }

 private:
  friend class svt::le_fields<le_bytes>;
  le_bytes& append(const uint8_t* bytes, int count) {
    bytes_.insert(bytes_.end(), bytes, bytes + count);
    return *this;
  }
  std::vector<uint8_t> bytes_;
};

}  // namespace sv::test
