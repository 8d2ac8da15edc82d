// Little-endian fields written one after another, as the libraries' records
// lay them out: the one field writer behind the generators' payloads and the
// tests' hand-made ones.
#pragma once

#include <cstdint>
#include <cstring>

namespace svt {

// `Out` derives from le_fields<Out> and stores bytes with
// `Out& append(const uint8_t* bytes, int count)`. Each field takes the low
// bytes of its value, so a value too wide for its field is cut to the field's
// width, as a cast to the field's type would cut it.
template <class Out> class le_fields {
 public:
  Out& u8(uint64_t v) { return put(v, 1); }
  Out& u16(uint64_t v) { return put(v, 2); }
  Out& u32(uint64_t v) { return put(v, 4); }
  Out& u64(uint64_t v) { return put(v, 8); }
  Out& i32(int64_t v) { return put(static_cast<uint64_t>(v), 4); }
  Out& i64(int64_t v) { return put(static_cast<uint64_t>(v), 8); }
  Out& f64(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return put(bits, 8);
  }

 private:
  Out& put(uint64_t v, int width) {
    uint8_t bytes[8];
    for (int i = 0; i < width; ++i) bytes[i] = static_cast<uint8_t>(v >> (8 * i));
    return static_cast<Out&>(*this).append(bytes, width);
  }
};

}  // namespace svt
