// The text form of a binary trace, written through a memory stream, for
// tests that read both forms of one trace.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "tools/input/trace_text.hpp"

namespace svt::testing {

// `binary` must be whole: a fault fails the calling test.
inline std::string text_form(std::span<const uint8_t> binary) {
  char* data = nullptr;
  std::size_t size = 0;
  std::FILE* f = open_memstream(&data, &size);
  bool failed = false;
  EXPECT_FALSE(write_text(binary, f, failed));
  std::fclose(f);
  std::string text(data, size);
  std::free(data);
  return text;
}

}  // namespace svt::testing
