// Event printers and buffered output for the dump hot path.
//
// The fast printer appends literal pieces as they stand and formats the
// conversions that the catalogues use (%hhu %hu %u %llu %i %lli %g) with
// std::to_chars; anything else goes through vsnprintf. The baseline printer
// sends every call through vsnprintf and is kept as the yardstick.
//
// Non-finite doubles: "%g" would give inf or nan, which is not JSON; the fast
// printer writes null instead so that every dumped line parses.
#pragma once

#include <cstdint>
#include <string>

#include "sv/buffer.h"

namespace svt {

// `user_data` of both is a std::string that the text is appended to.
void fast_write(void* user_data, const char* format, ...);
void baseline_write(void* user_data, const char* format, ...);

inline sv_event_printer make_printer(std::string& out, bool baseline = false) {
  return {&out, baseline ? &baseline_write : &fast_write};
}

// Text output to a file descriptor, flushed in large blocks.
// Owns the descriptor when it opened it (not stdout).
class output {
 public:
  output() = default;
  ~output();
  output(const output&) = delete;
  output& operator=(const output&) = delete;

  // "-" or empty: stdout. False with `error` set when the file cannot be created.
  bool open(const std::string& path, std::string& error);
  // The pending text; append to it, then call maybe_flush().
  std::string& text() { return text_; }
  // Flushes a full block; false once any write has failed, so callers stop.
  bool maybe_flush() { return text_.size() < kFlushSize ? !failed_ : flush(); }
  // Writes everything pending; false if any write so far failed.
  bool flush();
  bool is_terminal() const;

 private:
  static constexpr std::size_t kFlushSize = 1 << 18;
  int fd_ = 1;
  bool owned_ = false;
  bool failed_ = false;
  std::string text_;
};

}  // namespace svt
