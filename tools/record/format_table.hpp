// Formats compiled once per pointer, for the printer's hot path.
//
// The libraries print with a few hundred constant formats (keys, braces,
// separators, one conversion per value) and pass the same pointers for every
// event. The first time the table sees a pointer it checks that the whole text
// lies in a read-only segment of a loaded object, so that it cannot change
// while that object stays loaded, and remembers what the text is: a literal of
// known length (a short one copied into the table) or one of the conversions of the field
// types. After that a `write` costs one lookup and one append.
//
// Any other pointer (heap, stack, writable data, a mapped file) is never
// remembered: the printer reads its text afresh on every call.
//
// Owns:       its entries and a copy of the read-only segment list.
// Invariants: an entry exists only for text that lies, NUL included, inside
//             one read-only PT_LOAD segment of an object that was loaded when
//             the table first looked. A table must not outlive the objects
//             whose formats it has learnt: drop it (or clear()) after dlclose.
// Threads:    one thread at a time per table; give each thread its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "tools/record/conversion.hpp"
#include "tools/support/pointer_map.hpp"

namespace svt {

enum class format_kind : uint8_t {
  literal,       // no conversion, at most kInlineLiteral bytes: copied from the table's own copy
  long_literal,  // no conversion, longer: copied from the format itself
  u8,            // %hhu
  u16,           // %hu
  u32,           // %u
  u64,           // %llu
  i32,           // %i, %d
  i64,           // %lli, %lld
  f64,           // %g
  other,         // anything else: formatted by vsnprintf
};

// The kind of a format of `length` bytes that starts with conversion `c`:
// a value kind when `c` is the whole format and the printers write its text
// themselves (decimal integers, %g); `other` for the rest.
constexpr format_kind format_kind_of(const conversion& c, std::size_t length) noexcept {
  if (!c.is_value() || c.size != length) return format_kind::other;
  if (c.letter == 'g') return c.size == 2 ? format_kind::f64 : format_kind::other;  // %lg: as ever, vsnprintf
  if (!c.decimal()) return format_kind::other;  // x, X, e, f: vsnprintf's own text
  switch (c.read) {
    case value_read::uint8: return format_kind::u8;
    case value_read::uint16: return format_kind::u16;
    case value_read::uint32: return format_kind::u32;
    case value_read::ullong: return format_kind::u64;
    case value_read::int32: return format_kind::i32;
    case value_read::llong: return format_kind::i64;
    default: return format_kind::other;  // narrowed signed values, %l: no kind of their own
  }
}

// Short literals are copied from the table with one fixed-size move; the
// sink must then have this much room, whatever the literal's length.
inline constexpr std::size_t kInlineLiteral = 32;

// What a format is. Small, so that the slots the hot path probes stay in few
// cache lines; a short literal's text lives in the table's text pool.
struct compiled_format {
  uint32_t length = 0;  // literals: bytes before the NUL
  format_kind kind = format_kind::other;
  uint16_t text = 0;    // literal: index of its copy in the text pool
};

class format_table {
 public:
  format_table() = default;
  format_table(const format_table&) = delete;
  format_table& operator=(const format_table&) = delete;

  // The compiled form of a format seen before; null otherwise.
  const compiled_format* find(const char* format) noexcept { return entries_.find(format); }

  // Compiles and remembers `format` when its text is read-only; null when it
  // is not (or is null, or the table is full): the caller formats it itself.
  const compiled_format* learn(const char* format) noexcept;

  // The copy of a short literal: kInlineLiteral readable bytes, the literal first.
  const char* literal_text(const compiled_format& f) const noexcept {
    return pool_.get() + std::size_t{f.text} * kInlineLiteral;
  }

  // Forgets every format and the segment list (after objects were unloaded).
  void clear() noexcept;

  std::size_t size() const noexcept { return entries_.size(); }

  // What `format` (of `length` bytes before its NUL) is, judged by its text alone.
  static compiled_format classify(const char* format, std::size_t length) noexcept;

 private:
  struct segment {
    uintptr_t begin, end;
  };
  static constexpr std::size_t kMaxLiterals = 1u << 16;  // the width of compiled_format::text

  // The read-only segment holding `p`, or null.
  const segment* segment_of(const void* p) const noexcept;
  void load_segments() noexcept;
  // A pool slot for a new literal, or false when the pool cannot take one more.
  bool add_literal(const char* text, std::size_t length, uint16_t& index) noexcept;

  pointer_map<compiled_format> entries_{1u << 14};
  std::unique_ptr<char[]> pool_;  // kInlineLiteral bytes per literal
  std::size_t pool_used_ = 0, pool_capacity_ = 0;  // in literals
  std::vector<segment> segments_;  // sorted by begin, disjoint
  bool loaded_ = false;
};

}  // namespace svt
