// One printf-style conversion of a record value, read once for everyone.
//
// The libraries print a record through a printf-like callback with one
// conversion per value. Field capture, value capture, the compiled formats
// and the printers all need the same three answers about such a conversion:
// what the value is (type and width), how to read it from the argument list
// (the type va_arg takes and the narrowing of h and hh), and where the
// conversion ends. read_conversion gives them; take_value reads
// the argument as the value printf would print.
//
// Accepted: d i u x X with no length, h, hh, l or ll; e f g with no length or
// l. Anything else (flags, widths, precisions, strings, pointers, L, j, z...)
// is `unsupported`: a reader cannot follow the argument list past it.
#pragma once

#include <cstdarg>
#include <cstdint>

namespace svt {

enum class value_type : uint8_t { unsigned_integer, signed_integer, real };

// One value of a record, as its conversion printed it.
struct field_value {
  value_type type = value_type::unsigned_integer;
  uint8_t bits = 64;  // width of the printed conversion: 8, 16, 32 or 64
  union {
    uint64_t u;
    int64_t i;
    double d;
  };
  field_value() : u(0) {}
  static field_value of_unsigned(uint64_t v) { field_value f; f.type = value_type::unsigned_integer; f.u = v; return f; }
  static field_value of_signed(int64_t v) { field_value f; f.type = value_type::signed_integer; f.i = v; return f; }
  static field_value of_real(double v) { field_value f; f.type = value_type::real; f.d = v; return f; }
  double as_double() const {
    switch (type) {
      case value_type::unsigned_integer: return static_cast<double>(u);
      case value_type::signed_integer: return static_cast<double>(i);
      case value_type::real: return d;
    }
    return 0;
  }
};

enum class conversion_kind : uint8_t {
  value,        // one record value
  percent,      // "%%": a literal '%', takes no argument
  unsupported,  // anything else
};

// How to take a value conversion's argument: the type va_arg must read
// (after default promotions) and, for h and hh, the narrowing printf applies.
enum class value_read : uint8_t {
  int8,      // %hhd %hhi: an int, narrowed to signed char
  int16,     // %hd %hi: an int, narrowed to short
  int32,     // %d %i
  uint8,     // %hhu %hhx...: an unsigned, narrowed to unsigned char
  uint16,    // %hu
  uint32,    // %u %x %X
  long_,     // %ld %li
  ulong,     // %lu %lx
  llong,     // %lld %lli
  ullong,    // %llu %llx
  double_,   // %e %f %g, with or without l
};

struct conversion {
  conversion_kind kind = conversion_kind::unsupported;
  value_type type = value_type::unsigned_integer;
  uint8_t bits = 0;    // the value's width as printed: 8, 16, 32 or 64
  value_read read = value_read::int32;
  char letter = 0;     // the conversion letter: 'u', 'i', 'x', 'g'...
  uint8_t size = 0;    // characters from the '%' through the letter

  constexpr bool is_value() const { return kind == conversion_kind::value; }
  // A value printed as a plain decimal number (d, i, u).
  constexpr bool decimal() const { return is_value() && (letter == 'd' || letter == 'i' || letter == 'u'); }
};

// The conversion that starts at `percent` (which points at a '%').
constexpr conversion read_conversion(const char* percent) noexcept {
  conversion c;
  const char* p = percent + 1;
  if (*p == '%') {
    c.kind = conversion_kind::percent;
    c.size = 2;
    return c;
  }
  int longs = 0, shorts = 0;
  if (*p == 'l') {
    longs = p[1] == 'l' ? 2 : 1;
  } else if (*p == 'h') {
    shorts = p[1] == 'h' ? 2 : 1;
  }
  p += longs + shorts;
  c.letter = *p;
  c.size = static_cast<uint8_t>(p - percent + 1);
  switch (*p) {
    case 'u':
    case 'x':
    case 'X':
    case 'd':
    case 'i': {
      const bool is_signed = *p == 'd' || *p == 'i';
      c.type = is_signed ? value_type::signed_integer : value_type::unsigned_integer;
      if (longs == 2) {
        c.read = is_signed ? value_read::llong : value_read::ullong;
        c.bits = 8 * sizeof(long long);
      } else if (longs == 1) {
        c.read = is_signed ? value_read::long_ : value_read::ulong;
        c.bits = 8 * sizeof(long);
      } else if (shorts == 2) {
        c.read = is_signed ? value_read::int8 : value_read::uint8;
        c.bits = 8;
      } else if (shorts == 1) {
        c.read = is_signed ? value_read::int16 : value_read::uint16;
        c.bits = 16;
      } else {
        c.read = is_signed ? value_read::int32 : value_read::uint32;
        c.bits = 32;
      }
      c.kind = conversion_kind::value;
      return c;
    }
    case 'e':
    case 'f':
    case 'g':
      if (shorts != 0 || longs > 1) return c;  // %Lg and friends read a long double
      c.type = value_type::real;
      c.read = value_read::double_;
      c.bits = 64;
      c.kind = conversion_kind::value;
      return c;
    default:
      return c;
  }
}

// Takes the argument of value conversion `c` from `args` (a va_list, or a
// reference to one) and gives the value printf would print: h and hh
// narrowed, the width in bits set.
template <class List> inline field_value take_value(value_read read, List& args) {
  // Every case sets its width itself: one switch, no second look at `read`.
  field_value v;
  switch (read) {
    case value_read::int8:
      v = field_value::of_signed(static_cast<signed char>(va_arg(args, int)));
      v.bits = 8;
      break;
    case value_read::int16:
      v = field_value::of_signed(static_cast<short>(va_arg(args, int)));
      v.bits = 16;
      break;
    case value_read::int32:
      v = field_value::of_signed(va_arg(args, int));
      v.bits = 32;
      break;
    case value_read::uint8:
      v = field_value::of_unsigned(static_cast<unsigned char>(va_arg(args, unsigned)));
      v.bits = 8;
      break;
    case value_read::uint16:
      v = field_value::of_unsigned(static_cast<unsigned short>(va_arg(args, unsigned)));
      v.bits = 16;
      break;
    case value_read::uint32:
      v = field_value::of_unsigned(va_arg(args, unsigned));
      v.bits = 32;
      break;
    case value_read::long_:
      v = field_value::of_signed(va_arg(args, long));
      v.bits = 8 * sizeof(long);
      break;
    case value_read::ulong:
      v = field_value::of_unsigned(va_arg(args, unsigned long));
      v.bits = 8 * sizeof(long);
      break;
    case value_read::llong:
      v = field_value::of_signed(va_arg(args, long long));
      v.bits = 64;
      break;
    case value_read::ullong:
      v = field_value::of_unsigned(va_arg(args, unsigned long long));
      v.bits = 64;
      break;
    case value_read::double_:
      v = field_value::of_real(va_arg(args, double));
      v.bits = 64;
      break;
  }
  return v;
}

template <class List> inline field_value take_value(const conversion& c, List& args) {
  return take_value(c.read, args);
}

}  // namespace svt
