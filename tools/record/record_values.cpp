#include "tools/record/record_values.hpp"

#include <cstdarg>
#include <cstring>

namespace svt {

void value_capture::write(void* user_data, const char* format, ...) {
  auto& self = *static_cast<value_capture*>(user_data);
  if (format == nullptr) {
    self.ok_ = false;
    return;
  }
  va_list args;
  va_start(args, format);
  // The catalogues print each value alone in its format: the common cases first.
  if (format[0] == '%') {
    const char* f = format + 1;
    bool done = true;
    if (f[0] == 'u' && f[1] == '\0') {
      field_value v = field_value::of_unsigned(va_arg(args, unsigned));
      v.bits = 32;
      self.values_.push_back(v);
    } else if (f[0] == 'l' && f[1] == 'l' && f[2] == 'u' && f[3] == '\0') {
      self.values_.push_back(field_value::of_unsigned(va_arg(args, unsigned long long)));
    } else if (f[0] == 'l' && f[1] == 'l' && f[2] == 'i' && f[3] == '\0') {
      self.values_.push_back(field_value::of_signed(va_arg(args, long long)));
    } else if (f[0] == 'g' && f[1] == '\0') {
      self.values_.push_back(field_value::of_real(va_arg(args, double)));
    } else {
      done = false;
    }
    if (done) {
      va_end(args);
      return;
    }
  }
  for (const char* p = std::strchr(format, '%'); p != nullptr && *p != '\0';
       p = std::strchr(p + 1, '%')) {
    const char* c = p + 1;
    if (*c == '%') {
      p = c;
      continue;
    }
    int longs = 0, shorts = 0;
    while (*c == 'l') ++longs, ++c;
    while (*c == 'h') ++shorts, ++c;
    field_value v;
    switch (*c) {
      case 'u':
      case 'x':
      case 'X':
        if (longs >= 2) {
          v = field_value::of_unsigned(va_arg(args, unsigned long long));
        } else if (longs == 1) {
          v = field_value::of_unsigned(va_arg(args, unsigned long));
        } else {
          const unsigned u = va_arg(args, unsigned);
          v = field_value::of_unsigned(shorts >= 2   ? static_cast<unsigned char>(u)
                                       : shorts == 1 ? static_cast<unsigned short>(u)
                                                     : u);
          v.bits = shorts >= 2 ? 8 : shorts == 1 ? 16 : 32;
        }
        break;
      case 'd':
      case 'i':
        if (longs >= 2) {
          v = field_value::of_signed(va_arg(args, long long));
        } else if (longs == 1) {
          v = field_value::of_signed(va_arg(args, long));
        } else {
          const int i = va_arg(args, int);
          v = field_value::of_signed(shorts >= 2   ? static_cast<signed char>(i)
                                     : shorts == 1 ? static_cast<short>(i)
                                                   : i);
          v.bits = shorts >= 2 ? 8 : shorts == 1 ? 16 : 32;
        }
        break;
      case 'g':
      case 'f':
      case 'e':
        if (shorts != 0 || longs > 1) {
          self.ok_ = false;
          va_end(args);
          return;
        }
        v = field_value::of_real(va_arg(args, double));
        break;
      default:  // anything else leaves the arguments unreadable
        self.ok_ = false;
        va_end(args);
        return;
    }
    self.values_.push_back(v);
    p = c;
  }
  va_end(args);
}

}  // namespace svt
