// A host logger that keeps every message it receives, field by field.
#pragma once

#include <string>
#include <vector>

#include "sv/log.h"

namespace sv::test {

struct logged {
  int32_t severity;
  std::string tag, file, function;
  int32_t line;
  std::string message;
  const void* message_address;  // where the text lived during the call
};

struct recording_logger {
  std::vector<logged> messages;
  sv_logger logger{this, &recording_logger::log, nullptr};

  static void log(void* self, const sv_log_message* m) {
    static_cast<recording_logger*>(self)->messages.push_back(
        {m->severity, m->tag, m->file, m->function, m->line, m->message, m->message});
  }
};

// Installs a logger for the scope of a test and restores the previous one.
class scoped_logger {
 public:
  explicit scoped_logger(const sv_logger* logger) : previous_(sv_set_logger(logger)) {}
  ~scoped_logger() { sv_set_logger(previous_); }
  scoped_logger(const scoped_logger&) = delete;
  scoped_logger& operator=(const scoped_logger&) = delete;

 private:
  const sv_logger* previous_;
};

}  // namespace sv::test
