// Event printers for the dump hot path. (The buffered output they fill is in
// tools/support/output.hpp, included here for the commands that take both from here.)
//
// Two ways to receive a library's `write` calls:
//   - sink_write: appends straight into a text_sink, a raw char buffer with a
//     slow path that grows or flushes it. With a format_table in the sink, a
//     format seen before costs one lookup and one append (see format_table.hpp);
//     formats the table does not trust are read afresh on every call.
//   - fast_write / baseline_write: append to a std::string (kept for callers
//     not yet moved to a sink; baseline_write is the vsnprintf yardstick).
// Every path gives exactly what vsnprintf gives for the conversions the
// catalogues use (%hhu %hu %u %llu %i %lli %g); sink_write writes integers
// with write_decimal, the others with std::to_chars.
//
// Non-finite doubles: "%g" would give inf or nan, which is not JSON; both
// printers write null instead so that every dumped line parses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "sv/buffer.h"
#include "tools/record/format_table.hpp"
#include "tools/support/decimal.hpp"
#include "tools/support/output.hpp"

namespace svt {

// Where printed text goes: [.., p) is written, [p, end) is free. Writers check
// room with reserve() and write through p themselves; make_room is the slow
// path (grow, or hand the written text on) and may move p and end.
// A plain struct so that a command can write its own text (a line's wrapper)
// into the same buffer as the record that a library prints.
struct text_sink {
  char* p = nullptr;
  char* end = nullptr;
  // Null: sink_write reads every format afresh. Not owned.
  format_table* formats = nullptr;
  // Room for at least n more bytes, or false when there is none to be had
  // (the text is then dropped; the sink's owner records the failure).
  bool (*make_room)(text_sink& sink, std::size_t n) = nullptr;

  bool reserve(std::size_t n) {
    return static_cast<std::size_t>(end - p) >= n || (make_room != nullptr && make_room(*this, n));
  }
  void append(const char* text, std::size_t n) {
    if (!reserve(n)) return;
    std::memcpy(p, text, n);
    p += n;
  }
  void append(std::string_view text) { append(text.data(), text.size()); }
  // A string literal, its length known at compile time.
  template <std::size_t N> void literal(const char (&text)[N]) { append(text, N - 1); }
  void put(char c) {
    if (reserve(1)) *p++ = c;
  }
  // An integer in decimal, as %llu or %lli writes it.
  template <class T> void number(T value) {
    static_assert(std::is_integral_v<T>);
    if (!reserve(24)) return;
    if constexpr (std::is_signed_v<T>) {
      p = write_decimal(p, static_cast<int64_t>(value));
    } else {
      p = write_decimal(p, static_cast<uint64_t>(value));
    }
  }
  // Two lower-case hex digits per byte.
  void hex(const uint8_t* data, std::size_t size);
};

// A text_sink over a heap block that either grows (the default) or, given a
// flush function, hands its text on whenever it is full and starts over.
// Not movable: the block's address is the printer's user_data.
class text_block : public text_sink {
 public:
  // Takes the text; false when it could not (the block then stays failed).
  using flush_fn = bool (*)(void* context, const char* data, std::size_t size);

  explicit text_block(std::size_t capacity = std::size_t{64} << 10, flush_fn flush = nullptr,
                      void* context = nullptr);
  ~text_block();
  text_block(const text_block&) = delete;
  text_block& operator=(const text_block&) = delete;

  const char* data() const { return begin_; }
  std::size_t size() const { return static_cast<std::size_t>(p - begin_); }
  std::string_view view() const { return {begin_, size()}; }
  void clear() { p = begin_; }
  // Hands everything written so far to the flush function (no-op without one).
  // False once any flush or growth has failed.
  bool flush();
  // True once text was dropped: growth failed or a flush did.
  bool failed() const { return failed_; }

 private:
  static bool grow_or_flush(text_sink& sink, std::size_t n);

  char* begin_ = nullptr;
  flush_fn flush_;
  void* context_;
  bool failed_ = false;
};

// The printer callback over a text_sink: `user_data` is a text_sink*.
void sink_write(void* user_data, const char* format, ...);

// Room a single value conversion needs: 20 digits and a sign for integers,
// at most 13 characters for %g with precision 6.
inline constexpr std::size_t kValueRoom = 32;

// %g of `value` as sink_write writes it (null when not finite).
void put_general(text_sink& out, double value);

// Writes `value` as sink_write writes a format of value kind `kind` (u8 to
// f64) given that value: the same text, for a caller that holds the value
// instead of the argument list. Inline: a record rendered from its fields
// calls it once per value.
inline void put_value(text_sink& out, format_kind kind, const field_value& value) {
  switch (kind) {
    case format_kind::u8:
    case format_kind::u16:
    case format_kind::u32:
    case format_kind::u64:
      if (out.reserve(kValueRoom)) out.p = write_decimal(out.p, value.u);
      return;
    case format_kind::i32:
    case format_kind::i64:
      if (out.reserve(kValueRoom)) out.p = write_decimal(out.p, value.i);
      return;
    case format_kind::f64:
      put_general(out, value.d);
      return;
    default:
      return;
  }
}

inline sv_event_printer make_printer(text_sink& sink) { return {&sink, &sink_write}; }

// `user_data` of both is a std::string that the text is appended to.
void fast_write(void* user_data, const char* format, ...);
void baseline_write(void* user_data, const char* format, ...);

inline sv_event_printer make_printer(std::string& out, bool baseline = false) {
  return {&out, baseline ? &baseline_write : &fast_write};
}

}  // namespace svt
