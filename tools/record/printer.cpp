#include "tools/record/printer.hpp"

#include "tools/support/decimal.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace svt {

namespace {

void append_vformat(std::string& out, const char* format, va_list args) {
  char small[128];
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(small, sizeof small, format, args);
  if (n < 0) {
    va_end(again);
    return;
  }
  if (static_cast<std::size_t>(n) < sizeof small) {
    out.append(small, static_cast<std::size_t>(n));
  } else {
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(n) + 1);
    std::vsnprintf(out.data() + at, static_cast<std::size_t>(n) + 1, format, again);
    out.resize(at + static_cast<std::size_t>(n));
  }
  va_end(again);
}

template <class T> void append_integer(std::string& out, T value) {
  char text[24];
  const auto result = std::to_chars(text, text + sizeof text, value);
  out.append(text, result.ptr);
}

void append_general(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  char text[32];  // %.6g of a finite double needs at most 13 characters
  const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 6);
  out.append(text, result.ptr);
}

// ---- text_sink --------------------------------------------------------------

inline void put_integer(text_sink& out, uint64_t value) {
  if (out.reserve(kValueRoom)) out.p = write_decimal(out.p, value);
}
inline void put_integer(text_sink& out, int64_t value) {
  if (out.reserve(kValueRoom)) out.p = write_decimal(out.p, value);
}

}  // namespace

void put_general(text_sink& out, double value) {
  if (!out.reserve(kValueRoom)) return;
  if (!std::isfinite(value)) {
    std::memcpy(out.p, "null", 4);
    out.p += 4;
    return;
  }
  out.p = std::to_chars(out.p, out.p + kValueRoom, value, std::chars_format::general, 6).ptr;
}

namespace {

// vsnprintf straight into the sink's free space; a second pass only when
// the text is longer than that.
void sink_vformat(text_sink& out, const char* format, va_list args) {
  va_list again;
  va_copy(again, args);
  const auto room = static_cast<std::size_t>(out.end - out.p);
  const int n = std::vsnprintf(room ? out.p : nullptr, room, format, args);
  if (n >= 0) {
    const auto length = static_cast<std::size_t>(n);
    if (length < room) {
      out.p += length;
    } else if (out.reserve(length + 1)) {
      std::vsnprintf(out.p, length + 1, format, again);
      out.p += length;
    }
  }
  va_end(again);
}

// One compiled format and its argument into the sink. `format` is the text
// the entry was made from; `inline_text` the table's copy of a short literal
// (kInlineLiteral readable bytes), or null to copy literals from `format`.
inline void emit(text_sink& out, const compiled_format& f, const char* format,
                 const char* inline_text, va_list args) {
  switch (f.kind) {
    case format_kind::literal:
      if (inline_text != nullptr) {
        if (out.reserve(kInlineLiteral)) {
          std::memcpy(out.p, inline_text, kInlineLiteral);  // a fixed-size move; only length counts
          out.p += f.length;
        }
      } else {
        out.append(format, f.length);
      }
      return;
    case format_kind::long_literal:
      out.append(format, f.length);
      return;
    case format_kind::u8:
      put_integer(out, uint64_t{static_cast<unsigned char>(va_arg(args, int))});
      return;
    case format_kind::u16:
      put_integer(out, uint64_t{static_cast<unsigned short>(va_arg(args, int))});
      return;
    case format_kind::u32:
      put_integer(out, uint64_t{va_arg(args, unsigned)});
      return;
    case format_kind::u64:
      put_integer(out, uint64_t{va_arg(args, unsigned long long)});
      return;
    case format_kind::i32:
      put_integer(out, int64_t{va_arg(args, int)});
      return;
    case format_kind::i64:
      put_integer(out, int64_t{va_arg(args, long long)});
      return;
    case format_kind::f64:
      put_general(out, va_arg(args, double));
      return;
    case format_kind::other:
      sink_vformat(out, format, args);
      return;
  }
}

// A format the table does not vouch for: its text is read now, in full.
[[gnu::noinline]] void emit_scanned(text_sink& out, const char* format, va_list args) {
  if (format == nullptr) return;
  const compiled_format f = format_table::classify(format, std::strlen(format));
  emit(out, f, format, nullptr, args);
}

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

void text_sink::hex(const uint8_t* data, std::size_t size) {
  // In pieces, so that a flushing sink never has to grow for a long payload.
  constexpr std::size_t kPiece = 2048;
  while (size > 0) {
    const std::size_t n = size < kPiece ? size : kPiece;
    if (!reserve(2 * n)) return;
    for (std::size_t i = 0; i < n; ++i) {
      *p++ = kHexDigits[data[i] >> 4];
      *p++ = kHexDigits[data[i] & 15];
    }
    data += n;
    size -= n;
  }
}

text_block::text_block(std::size_t capacity, flush_fn flush, void* context)
    : flush_(flush), context_(context) {
  if (capacity < 256) capacity = 256;
  begin_ = static_cast<char*>(std::malloc(capacity));
  if (begin_ == nullptr) throw std::bad_alloc();
  p = begin_;
  end = begin_ + capacity;
  make_room = &grow_or_flush;
}

text_block::~text_block() { std::free(begin_); }

bool text_block::grow_or_flush(text_sink& sink, std::size_t n) {
  auto& b = static_cast<text_block&>(sink);
  if (b.failed_) return false;
  if (b.flush_ != nullptr && b.p != b.begin_) {
    if (!b.flush_(b.context_, b.begin_, b.size())) {
      b.failed_ = true;
      b.p = b.end = b.begin_;  // every later write lands here and is refused
      return false;
    }
    b.p = b.begin_;
    if (static_cast<std::size_t>(b.end - b.p) >= n) return true;
  }
  const std::size_t size = b.size();
  const auto capacity = static_cast<std::size_t>(b.end - b.begin_);
  const std::size_t wanted = std::max(capacity * 2, size + n);
  char* bigger = wanted < size ? nullptr : static_cast<char*>(std::realloc(b.begin_, wanted));
  if (bigger == nullptr) {
    b.failed_ = true;
    b.end = b.p;  // keep what was written; refuse everything after it
    return false;
  }
  b.begin_ = bigger;
  b.p = bigger + size;
  b.end = bigger + wanted;
  return true;
}

bool text_block::flush() {
  if (failed_) return false;
  if (flush_ == nullptr || p == begin_) return true;
  if (!flush_(context_, begin_, size())) {
    failed_ = true;
    p = end = begin_;
    return false;
  }
  p = begin_;
  return true;
}

namespace {

// Everything but a known short literal with room for it: conversions, the
// first sight of a format, formats the table does not trust, a full sink.
// Kept out of line so that the literal path needs no saved registers.
[[gnu::noinline]] void sink_write_rest(text_sink& out, const char* format,
                                       const compiled_format* f, va_list args) {
  format_table* table = out.formats;
  if (f == nullptr && table != nullptr) f = table->learn(format);
  if (f != nullptr) {
    emit(out, *f, format, table->literal_text(*f), args);
  } else {
    emit_scanned(out, format, args);
  }
}

}  // namespace

void sink_write(void* user_data, const char* format, ...) {
  auto& out = *static_cast<text_sink*>(user_data);
  format_table* table = out.formats;
  const compiled_format* f = table != nullptr ? table->find(format) : nullptr;
  // Most calls are short literals or integers with room for them: their
  // paths stay here; everything else goes out of line.
  if (f != nullptr && static_cast<std::size_t>(out.end - out.p) >= kInlineLiteral) [[likely]] {
    if (f->kind == format_kind::literal) {
      std::memcpy(out.p, table->literal_text(*f), kInlineLiteral);
      out.p += f->length;
      return;
    }
    if (f->kind >= format_kind::u8 && f->kind <= format_kind::i64) {
      va_list args;
      va_start(args, format);
      switch (f->kind) {
        case format_kind::u8:
          out.p = write_decimal(out.p, uint64_t{static_cast<unsigned char>(va_arg(args, int))});
          break;
        case format_kind::u16:
          out.p = write_decimal(out.p, uint64_t{static_cast<unsigned short>(va_arg(args, int))});
          break;
        case format_kind::u32:
          out.p = write_decimal(out.p, uint64_t{va_arg(args, unsigned)});
          break;
        case format_kind::u64:
          out.p = write_decimal(out.p, uint64_t{va_arg(args, unsigned long long)});
          break;
        case format_kind::i32:
          out.p = write_decimal(out.p, int64_t{va_arg(args, int)});
          break;
        default:
          out.p = write_decimal(out.p, int64_t{va_arg(args, long long)});
          break;
      }
      va_end(args);
      return;
    }
  }
  va_list args;
  va_start(args, format);
  sink_write_rest(out, format, f, args);
  va_end(args);
}

void fast_write(void* user_data, const char* format, ...) {
  auto& out = *static_cast<std::string*>(user_data);
  va_list args;
  va_start(args, format);
  if (format[0] == '%') {
    // The conversions of the field types, each alone in its format.
    const conversion c = read_conversion(format);
    bool done = true;
    switch (c.is_value() && format[c.size] == '\0' ? format_kind_of(c, c.size) : format_kind::other) {
      case format_kind::u8: append_integer(out, static_cast<unsigned char>(va_arg(args, int))); break;
      case format_kind::u16: append_integer(out, static_cast<unsigned short>(va_arg(args, int))); break;
      case format_kind::u32: append_integer(out, va_arg(args, unsigned)); break;
      case format_kind::u64: append_integer(out, va_arg(args, unsigned long long)); break;
      case format_kind::i32: append_integer(out, va_arg(args, int)); break;
      case format_kind::i64: append_integer(out, va_arg(args, long long)); break;
      case format_kind::f64: append_general(out, va_arg(args, double)); break;
      default: done = false; break;
    }
    if (done) {
      va_end(args);
      return;
    }
  }
  const std::size_t plain = std::strcspn(format, "%");
  if (format[plain] == '\0') {
    out.append(format, plain);  // a literal piece: key, brace, bracket or separator
  } else {
    append_vformat(out, format, args);
  }
  va_end(args);
}

void baseline_write(void* user_data, const char* format, ...) {
  auto& out = *static_cast<std::string*>(user_data);
  va_list args;
  va_start(args, format);
  if (std::strcmp(format, "%g") == 0) {
    // The one conversion of a double field: inf and nan are not JSON.
    va_list peek;
    va_copy(peek, args);
    const double value = va_arg(peek, double);
    va_end(peek);
    if (!std::isfinite(value)) {
      out.append("null");
      va_end(args);
      return;
    }
  }
  append_vformat(out, format, args);
  va_end(args);
}

}  // namespace svt
