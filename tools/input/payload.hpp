// The little-endian payload of one generated event, built field by field in
// place. The largest record of the catalogues is 124 bytes.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>

#include "tools/support/le_fields.hpp"

namespace svt {

class payload : public le_fields<payload> {
 public:
  static constexpr std::size_t kCapacity = 128;

  void clear() { size_ = 0; }
  std::span<const uint8_t> bytes() const { return {bytes_.data(), size_}; }

 private:
  friend class le_fields<payload>;
  payload& append(const uint8_t* bytes, int count) {
    const auto n = static_cast<std::size_t>(count);
    // A record past the capacity is a mistake in a generator, never input.
    if (size_ + n > kCapacity) throw std::logic_error("generated payload too large");
    std::memcpy(bytes_.data() + size_, bytes, n);
    size_ += n;
    return *this;
  }
  std::array<uint8_t, kCapacity> bytes_{};
  std::size_t size_ = 0;
};

}  // namespace svt
