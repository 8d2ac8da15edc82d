#include "lib/log/log.hpp"

#include <cstdio>

#include "lib/common/alloc.hpp"
#include "lib/time/clock.hpp"

namespace sv::log {
namespace {

std::atomic<const sv_logger*> installed{nullptr};
std::atomic<int64_t> first_log_time{0};

void default_log(void*, const sv_log_message* message) noexcept {
  clock_reading reading;
  clock_now(&reading);
  int64_t now_ns = reading.seconds * 1000000000 + reading.nanoseconds;
  double seconds = elapsed_seconds(first_log_time, now_ns);
  // One formatted write per line, so lines from several threads do not interleave.
  std::fprintf(stderr, "%.3lf [%s/%s]: %s\n", seconds, severity_name(message->severity),
               message->tag, message->message);
}

void default_reserved(void*) noexcept {}

constexpr sv_logger kDefaultLogger{nullptr, &default_log, &default_reserved};

}  // namespace

const char* severity_name(int32_t severity) noexcept {
  switch (static_cast<uint32_t>(severity)) {
    case 0: return "debug";
    case 1: return "info";
    case 2: return "warning";
    default: return "error";
  }
}

const sv_logger* default_logger() noexcept { return &kDefaultLogger; }

const sv_logger* current() noexcept {
  const sv_logger* logger = installed.load(std::memory_order_acquire);
  if (logger != nullptr) return logger;
  const sv_logger* expected = nullptr;
  // A thread that loses the race uses whatever the winner installed.
  if (installed.compare_exchange_strong(expected, &kDefaultLogger, std::memory_order_acq_rel)) {
    return &kDefaultLogger;
  }
  return expected;
}

const sv_logger* exchange(const sv_logger* logger) noexcept {
  return installed.exchange(logger, std::memory_order_acq_rel);
}

double elapsed_seconds(std::atomic<int64_t>& first, int64_t now_ns) noexcept {
  int64_t reference = 0;
  // A reading of 0 leaves the reference unset: the next line becomes it.
  if (!first.compare_exchange_strong(reference, now_ns, std::memory_order_acq_rel)) {
    // `reference` now holds the value another line set first.
  } else {
    reference = now_ns;
  }
  uint64_t elapsed = static_cast<uint64_t>(now_ns) - static_cast<uint64_t>(reference);
  uint64_t whole_ms = elapsed / 1000 / 1000;
  return static_cast<double>(whole_ms) / 1000.0;
}

void vlog(const sv_logger* logger, int32_t severity, const char* tag, const char* file,
          const char* function, int32_t line, const char* format, va_list args) noexcept {
  sv_log_message message{severity, tag, file, function, line, nullptr};
  char buffer[kStackMessageBytes];

  va_list again;
  va_copy(again, args);
  int length = std::vsnprintf(buffer, sizeof buffer, format, args);
  if (length < 0) length = -1;
  // Signed 32-bit on purpose: only a full length of INT32_MAX wraps negative.
  int32_t needed = static_cast<int32_t>(static_cast<uint32_t>(length) + 1u);

  char* heap = nullptr;
  if (needed <= 0) {
    // Formatting failed (or the text cannot be measured): say which format did it.
    std::snprintf(buffer, sizeof buffer, "Can't log message with format: %s", format);
  } else if (needed > kStackMessageBytes) {
    heap = static_cast<char*>(mem::allocate(static_cast<std::size_t>(needed)));
    if (heap != nullptr) {
      std::vsnprintf(heap, static_cast<std::size_t>(needed), format, again);
    }
    // Without the heap block the message arrives truncated to the stack
    // buffer's 1023 characters: a shortened message beats a lost one.
  }
  va_end(again);

  message.message = heap != nullptr ? heap : buffer;
  logger->log(logger->user_data, &message);
  mem::release(heap);
}

void log(const sv_logger* logger, int32_t severity, const char* tag, const char* file,
         const char* function, int32_t line, const char* format, ...) noexcept {
  va_list args;
  va_start(args, format);
  vlog(logger, severity, tag, file, function, line, format, args);
  va_end(args);
}

}  // namespace sv::log

extern "C" {

SV_EXPORT const char* sv_log_severity_name(int32_t severity) noexcept {
  return sv::log::severity_name(severity);
}

SV_EXPORT const sv_logger* sv_set_logger(const sv_logger* logger) noexcept {
  return sv::log::exchange(logger);
}

SV_EXPORT const sv_logger* sv_get_logger(void) noexcept { return sv::log::current(); }

SV_EXPORT void sv_do_log(const sv_logger* logger, int32_t severity, const char* tag,
                         const char* file, const char* function, int32_t line,
                         const char* format, ...) noexcept {
  // A host that passes no logger means "the library's": falling back beats
  // a crash inside the runtime.
  if (logger == nullptr) logger = sv::log::current();
  va_list args;
  va_start(args, format);
  sv::log::vlog(logger, severity, tag, file, function, line, format, args);
  va_end(args);
}

}  // extern "C"
