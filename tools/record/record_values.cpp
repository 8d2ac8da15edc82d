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
  // The catalogues print each value alone in its format: that case first.
  if (format[0] == '%') {
    const conversion c = read_conversion(format);
    if (c.is_value() && format[c.size] == '\0') {
      self.values_.push_back(take_value(c, args));
      va_end(args);
      return;
    }
  }
  for (const char* p = std::strchr(format, '%'); p != nullptr; p = std::strchr(p, '%')) {
    const conversion c = read_conversion(p);
    if (c.is_value()) {
      self.values_.push_back(take_value(c, args));
    } else if (c.kind != conversion_kind::percent) {  // the arguments cannot be followed past it
      self.ok_ = false;
      break;
    }
    p += c.size;
  }
  va_end(args);
}

}  // namespace svt
