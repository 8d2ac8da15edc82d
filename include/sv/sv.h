/* The whole host-facing interface of a trace consumer library, and the types
 * of its fifteen exported functions for hosts that bind them with dlsym.
 * C-compatible. */
#ifndef SV_SV_H
#define SV_SV_H

#include "sv/buffer.h"
#include "sv/id_map.h"
#include "sv/log.h"
#include "sv/time.h"

#ifdef __cplusplus
extern "C" {
#endif

/* These are function types, not pointer types, so a host declares `sv_buffer_iterator_create_fn *`
   and casts the dlsym result to it, as the example hosts do. */
typedef void sv_buffer_iterator_create_fn(const sv_buffer_source *, sv_iterator_interface *);
typedef void sv_buffer_iterator_register_event_fn(void *, const sv_event_descriptor *);
typedef void sv_buffer_iterator_get_raw_data_fn(void *, const void **, uint32_t *);
/* The iterator arrives as the void* object slot of sv_iterator_interface, together with the string
   its type_name slot returns. */
typedef void zizarurar_register_events_fn(void *, const char *);
typedef const char *sv_log_severity_name_fn(int32_t);
typedef const sv_logger *sv_set_logger_fn(const sv_logger *);
typedef const sv_logger *sv_get_logger_fn(void);
/* Because this type is variadic, a call through it applies default argument promotions to every
   value after the format, as printf does. */
typedef void sv_do_log_fn(const sv_logger *, int32_t, const char *, const char *, const char *,
                          int32_t, const char *, ...);
/* The clock comes back as a signed 64-bit count, which hello_host casts to long long for printf. */
typedef int64_t sv_get_timestamp_fn(void);
typedef void sv_sleep_ms_fn(uint32_t);
/* The init type returns bool so a host can tell a zero argument or a failed allocation. */
typedef bool sv_id_map_init_fn(sv_id_map *, uint32_t, uint32_t);
typedef void *sv_id_map_write_fn(sv_id_map *, uint32_t);
typedef void *sv_id_map_read_fn(const sv_id_map *, uint32_t);
typedef void sv_id_map_clear_fn(sv_id_map *, uint32_t);
typedef void sv_id_map_cleanup_fn(sv_id_map *);

/* The exported names, in the order hosts conventionally bind them. */
#define SV_EXPORTED_FUNCTIONS(X)        \
  X(sv_buffer_iterator_create)          \
  X(sv_buffer_iterator_register_event)  \
  X(sv_buffer_iterator_get_raw_data)    \
  X(zizarurar_register_events)          \
  X(sv_set_logger)                      \
  X(sv_get_logger)                      \
  X(sv_do_log)                          \
  X(sv_log_severity_name)               \
  X(sv_get_timestamp)                   \
  X(sv_sleep_ms)                        \
  X(sv_id_map_init)                     \
  X(sv_id_map_write)                    \
  X(sv_id_map_read)                     \
  X(sv_id_map_clear)                    \
  X(sv_id_map_cleanup)

#ifdef __cplusplus
}
#endif

#endif /* SV_SV_H */
