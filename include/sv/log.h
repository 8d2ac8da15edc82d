/* Logging: a replaceable, library-wide logger and printf-style messages.
 *
 * Owns:       nothing the host passes in. The library keeps a pointer to the
 *             installed logger and never copies or frees it.
 * Invariants: sv_get_logger() never returns null: while no logger is set it
 *             installs the built-in default logger, which writes one line per
 *             message to standard error.
 * Threads:    any thread may log at any time; the logger pointer is read and
 *             replaced atomically.
 */
#ifndef SV_LOG_H
#define SV_LOG_H

#include <stdint.h>

#include "sv/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Severity levels. The runtime itself only logs SV_SEVERITY_ERROR. */
enum {
  SV_SEVERITY_DEBUG = 0,
  SV_SEVERITY_INFO = 1,
  SV_SEVERITY_WARNING = 2,
  SV_SEVERITY_ERROR = 3
};

/* One message, built by sv_do_log on its stack: every pointer is valid only
 * for the duration of the logger's `log` call. */
typedef struct sv_log_message {
  int32_t severity;     /* as passed to sv_do_log */
  const char *tag;      /* short name of the reporting part, e.g. "buffer_iterator" */
  const char *file;     /* source file path of the caller */
  const char *function; /* name of the reporting function */
  int32_t line;         /* source line of the report */
  const char *message;  /* formatted, NUL-terminated text */
} sv_log_message;

/* A logger. Host-owned; it must stay valid while installed and while any
 * iterator that captured it is alive. Slot order is ABI. */
typedef struct sv_logger {
  void *user_data;                                             /* 0: first argument of log */
  void (*log)(void *user_data, const sv_log_message *message); /* 1: receives one message */
  void (*reserved)(void *user_data);                           /* 2: never called by the runtime */
} sv_logger;

/* Text of a severity: "debug", "info", "warning", "error"; "error" for any
 * other value, negative ones included. Static storage. */
SV_EXPORT const char *sv_log_severity_name(int32_t severity) SV_NOEXCEPT;

/* Installs `logger` (null: the default logger comes back on next use) and
 * returns the pointer it replaced, which may be null. Existing iterators keep
 * the logger they captured at creation. */
SV_EXPORT const sv_logger *sv_set_logger(const sv_logger *logger) SV_NOEXCEPT;

/* The library-wide logger; installs and returns the default one if none is set. */
SV_EXPORT const sv_logger *sv_get_logger(void) SV_NOEXCEPT;

/* Formats `format` printf-style and hands the message to `logger` (null: the
 * library-wide logger). Messages of any length arrive whole. */
SV_EXPORT void sv_do_log(const sv_logger *logger, int32_t severity, const char *tag,
                         const char *file, const char *function, int32_t line,
                         const char *format, ...) SV_NOEXCEPT SV_PRINTF_LIKE(7, 8);

#ifdef __cplusplus
}
#endif

#endif /* SV_LOG_H */
