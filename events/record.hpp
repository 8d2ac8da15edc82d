// The decode, release and print rules shared by every event of both catalogues.
//
// A catalogue describes each record once: a plain struct plus one field list
// (`fields_of`) giving member order and JSON keys. Everything else follows from
// that description by the templates below:
//   - decode<R>:  one zeroed block from the host allocator, filled by a bounded
//                 reader in payload order, or null;
//   - release<R>: gives the block back;
//   - print<R>:   one JSON object through the host's printf-like `write`, one
//                 call per literal piece and one per value.
//
// Payload order is member order, except that within each record its fixed
// arrays come after all its other members (each nested record applies the rule
// inside its own span). read_record() does this with two passes over the same
// field list, so no event needs code of its own for it.
//
// Ownership: a record is one block of the host's allocator; it embeds nested
// records and arrays by value and owns nothing else.
// Threads:   no state; any number of records may be handled concurrently.
//
// Note: templates cannot have C language linkage, but GCC and Clang ignore
// linkage in function-pointer types, so &decode<R> fills the C descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <tuple>
#include <type_traits>

#include "lib/buffer/iterator.hpp"
#include "sv/buffer.h"

namespace sv::events {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "payloads are little-endian and are copied into records as they stand");

// A flag kept exactly as read: a C++ bool holding 2 would be undefined.
using bool8 = uint8_t;
using float64 = double;
static_assert(sizeof(float64) == 8 && std::numeric_limits<double>::is_iec559);

// One member of a record: its type, its JSON key literal and where it lives.
template <class R, class M>
struct field {
  using member_type = M;
  const char* key;  // "\"name\": ", the exact text written before the value
  M R::*member;
};

// The key literal is made by the preprocessor from the member's own name.
#define SV_FIELD(R, m) ::sv::events::field<R, decltype(R::m)>{"\"" #m "\": ", &R::m}

template <class R>
constexpr auto fields() {
  return fields_of(static_cast<const R*>(nullptr));  // found by argument-dependent lookup
}

// ---- Field types: payload width and JSON format -------------------------------

template <class T>
struct format_of;  // no format for an unlisted type: using one fails to compile
template <> struct format_of<uint8_t>  { static constexpr const char* text = "%hhu"; };
template <> struct format_of<uint16_t> { static constexpr const char* text = "%hu"; };
template <> struct format_of<uint32_t> { static constexpr const char* text = "%u"; };
template <> struct format_of<uint64_t> { static constexpr const char* text = "%llu"; };
template <> struct format_of<int32_t>  { static constexpr const char* text = "%i"; };
template <> struct format_of<int64_t>  { static constexpr const char* text = "%lli"; };
template <> struct format_of<double>   { static constexpr const char* text = "%g"; };

// The argument exactly as printf's conversion expects it.
constexpr int vararg(uint8_t v) { return v; }
constexpr int vararg(uint16_t v) { return v; }
constexpr unsigned vararg(uint32_t v) { return v; }
constexpr unsigned long long vararg(uint64_t v) { return v; }
constexpr int vararg(int32_t v) { return v; }
constexpr long long vararg(int64_t v) { return v; }
constexpr double vararg(double v) { return v; }

template <class T>
constexpr std::size_t payload_width() {
  if constexpr (std::is_arithmetic_v<T>) {
    return sizeof(T);
  } else if constexpr (std::is_array_v<T>) {
    return std::extent_v<T> * payload_width<std::remove_extent_t<T>>();
  } else {
    return std::apply(
        [](auto... f) {
          return (std::size_t{0} + ... + payload_width<typename decltype(f)::member_type>());
        },
        fields<T>());
  }
}

// sizeof(R) recomputed from the field list with natural alignment: a member
// missing from the list almost always makes it differ from sizeof(R).
template <class R>
constexpr std::size_t listed_size() {
  std::size_t offset = 0, alignment = 1;
  std::apply(
      [&](auto... f) {
        auto place = [&](std::size_t size, std::size_t align) {
          offset = (offset + align - 1) / align * align + size;
          if (align > alignment) alignment = align;
        };
        (place(sizeof(typename decltype(f)::member_type),
               alignof(typename decltype(f)::member_type)),
         ...);
      },
      fields<R>());
  return (offset + alignment - 1) / alignment * alignment;
}

// Checks every event record type once, where the catalogue declares it.
template <class R, std::size_t payload_size>
constexpr bool well_described() {
  static_assert(std::is_trivially_copyable_v<R> && std::is_standard_layout_v<R>);
  static_assert(listed_size<R>() == sizeof(R), "a member is missing from the field list");
  static_assert(payload_width<R>() == payload_size, "payload layout differs from its size");
  return true;
}

// ---- Reading -------------------------------------------------------------------

// Cursor over one payload. Invariant: cur_ <= end_. A failed take() moves nothing.
class payload_reader {
 public:
  payload_reader(const uint8_t* data, uint32_t size) noexcept : cur_(data), end_(data + size) {}

  [[nodiscard]] bool take(void* out, std::size_t width) noexcept {
    if (width > static_cast<std::size_t>(end_ - cur_)) return false;  // ending at end_ fits
    std::memcpy(out, cur_, width);
    cur_ += width;
    return true;
  }

 private:
  const uint8_t* cur_;
  const uint8_t* end_;
};

template <class R>
[[nodiscard]] bool read_record(payload_reader& in, R& out) noexcept;

template <class T>
  requires std::is_arithmetic_v<T>
[[nodiscard]] bool read_value(payload_reader& in, T& value) noexcept {
  return in.take(&value, sizeof value);
}

template <class T, std::size_t N>
  requires std::is_arithmetic_v<T>
[[nodiscard]] bool read_value(payload_reader& in, T (&array)[N]) noexcept {
  return in.take(array, sizeof array);  // the whole array, or nothing of it
}

template <class R>
  requires std::is_class_v<R>
[[nodiscard]] bool read_value(payload_reader& in, R& nested) noexcept {
  return read_record(in, nested);
}

template <class R>
bool read_record(payload_reader& in, R& out) noexcept {
  // Pass one reads every member that is not a fixed array, pass two the
  // arrays; && stops at the first member that does not fit.
  auto pass = [&](auto arrays) {
    return std::apply(
        [&](auto... f) {
          return ((std::is_array_v<typename decltype(f)::member_type> != decltype(arrays)::value ||
                   read_value(in, out.*f.member)) &&
                  ...);
        },
        fields<R>());
  };
  return pass(std::false_type{}) && pass(std::true_type{});
}

// ---- Printing ------------------------------------------------------------------

inline void literal(const sv_event_printer& p, const char* text) noexcept {
  p.write(p.user_data, text);
}

template <class R>
void print_record(const sv_event_printer& p, const R& record) noexcept;

template <class T>
  requires std::is_arithmetic_v<T>
void print_value(const sv_event_printer& p, T value) noexcept {
  p.write(p.user_data, format_of<T>::text, vararg(value));
}

template <class T, std::size_t N>
void print_value(const sv_event_printer& p, const T (&array)[N]) noexcept {
  literal(p, "[");
  for (std::size_t i = 0; i < N; ++i) {
    if (i != 0) literal(p, ", ");
    print_value(p, array[i]);
  }
  literal(p, "]");
}

template <class R>
  requires std::is_class_v<R>
void print_value(const sv_event_printer& p, const R& nested) noexcept {
  print_record(p, nested);
}

template <class R>
void print_record(const sv_event_printer& p, const R& record) noexcept {
  literal(p, "{");
  bool first = true;
  std::apply(
      [&](auto... f) {
        ((first ? void(first = false) : literal(p, ", "), literal(p, f.key),
          print_value(p, record.*f.member)),
         ...);
      },
      fields<R>());
  literal(p, "}");
}

// ---- The three descriptor operations ---------------------------------------------

template <class R>
void* decode(void* iterator, const sv_event_allocator* allocator) noexcept {
  const uint8_t* data;
  uint32_t size;
  current_payload(iterator, &data, &size);
  if (data == nullptr || size == 0) return nullptr;

  void* block = allocator->allocate(allocator->user_data, sizeof(R));
  if (block == nullptr) return nullptr;
  std::memset(block, 0, sizeof(R));  // bytes no member covers stay zero
  R* record = static_cast<R*>(block);

  payload_reader in(data, size);
  if (!read_record(in, *record)) {  // short payload; extra bytes are simply not read
    allocator->free(allocator->user_data, block);
    return nullptr;
  }
  return record;
}

template <class R>
void release(void* record, const sv_event_allocator* allocator) noexcept {
  if (record != nullptr) allocator->free(allocator->user_data, record);
}

// `Variant` only makes distinct print functions for events that share a
// record type but must each have a print operation of their own.
template <class R, int Variant = 0>
void print(const void* record, const sv_event_printer* printer) noexcept {
  print_record(*printer, *static_cast<const R*>(record));
}

template <class R, int PrintVariant = 0>
constexpr sv_event_descriptor event(const char* name) {
  return {name, &decode<R>, &release<R>, &print<R, PrintVariant>};
}

}  // namespace sv::events
