/*
 * Both printers append to the std::string passed as user data. fast_write handles a format that is
 * exactly one field-type conversion with std::to_chars, appends a format with no '%' as it stands,
 * and sends anything else to vsnprintf through append_vformat. baseline_write sends every call to
 * vsnprintf and only peeks at a lone "%g" argument, so that a non-finite double becomes null.
 */
#include "tools/printer.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace svt {

namespace {

// Formats into a 128-byte stack buffer first. When the text is longer, it formats again from the
// copied list straight into the string's tail; a failed vsnprintf appends nothing.
void append_vformat(std::string& out, const char* format, va_list args) {
  char small[128];
  va_list again;
  // The first vsnprintf consumes `args`, so a second pass needs this untouched copy.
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
    // Room for n characters plus vsnprintf's NUL: with n = 200 the string grows by 201, and the
    // resize below drops the NUL, leaving 200.
    out.resize(at + static_cast<std::size_t>(n) + 1);
    std::vsnprintf(out.data() + at, static_cast<std::size_t>(n) + 1, format, again);
    out.resize(at + static_cast<std::size_t>(n));
  }
  va_end(again);
}

template <class T> void append_integer(std::string& out, T value) {
  // 24 characters hold any 64-bit integer in decimal (at most 20 digits and a sign), so to_chars
  // cannot run out of room.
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

}  // namespace

void fast_write(void* user_data, const char* format, ...) {
  auto& out = *static_cast<std::string*>(user_data);
  va_list args;
  va_start(args, format);
  // Only a format that starts with '%' can be a lone conversion. The strcmp calls below need the
  // whole format to match, so "%u," falls through to vsnprintf.
  if (format[0] == '%') {
    // The conversions of the field types, each alone in its format.
    const char* f = format + 1;
    bool done = true;
    if (std::strcmp(f, "u") == 0) {
      append_integer(out, va_arg(args, unsigned));
    } else if (std::strcmp(f, "llu") == 0) {
      append_integer(out, va_arg(args, unsigned long long));
    } else if (std::strcmp(f, "hhu") == 0) {
      // An hh argument arrives promoted to int; the cast narrows it as printf would, so 300 prints
      // as 44.
      append_integer(out, static_cast<unsigned char>(va_arg(args, int)));
    } else if (std::strcmp(f, "hu") == 0) {
      append_integer(out, static_cast<unsigned short>(va_arg(args, int)));
    } else if (std::strcmp(f, "i") == 0 || std::strcmp(f, "d") == 0) {
      append_integer(out, va_arg(args, int));
    } else if (std::strcmp(f, "lli") == 0 || std::strcmp(f, "lld") == 0) {
      append_integer(out, va_arg(args, long long));
    } else if (std::strcmp(f, "g") == 0) {
      append_general(out, va_arg(args, double));
    } else {
      done = false;
    }
    if (done) {
      va_end(args);
      return;
    }
  }
  // Length up to the first '%' or the NUL: if it reaches the NUL, the format holds no conversion
  // and is copied unformatted.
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
  // Only the exact format "%g" gets null; a non-finite value in a longer format still prints as
  // vsnprintf writes it.
  if (std::strcmp(format, "%g") == 0) {
    // The one conversion of a double field: inf and nan are not JSON.
    va_list peek;
    // Peeks at a copy so that `args` still starts at the value for append_vformat.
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
