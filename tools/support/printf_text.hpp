// One figure as people read it, formatted by a printf format ("%.3f s",
// "%+.1f %%"): the one helper the views' tables and texts share.
#pragma once

#include <cstdio>
#include <string>

namespace svt {

// `format` takes exactly one double. The text is whole however long it is
// (a %f of a huge value is hundreds of digits), not cut at a buffer's end.
inline std::string printf_text(const char* format, double value) {
  char small[64];
  const int n = std::snprintf(small, sizeof small, format, value);
  if (n < 0) return {};
  if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, static_cast<std::size_t>(n));
  std::string out(static_cast<std::size_t>(n), '\0');
  std::snprintf(out.data(), out.size() + 1, format, value);
  return out;
}

}  // namespace svt
