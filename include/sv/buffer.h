/* Buffer iterator, event descriptors and the records a host passes in.
 *
 * The host owns the trace and its byte format. It hands the library a buffer
 * source that delivers the trace already split into entries; the iterator binds
 * event ids to names and registered descriptors and stops at each event.
 *
 * Ownership: names and payloads stay in the source's memory (the iterator keeps
 * pointers, never copies). Descriptors are static data of a catalogue. The
 * iterator object belongs to the host through the interface record and is
 * freed only by its `destroy` slot. An event record is one block of the host's
 * allocator, lent to the descriptor's operations between decode and release.
 *
 * Threads: one iterator is used by one thread at a time; source callbacks run
 * on the caller's thread inside `advance` and `destroy`.
 *
 * Slot order of every record below is ABI.
 */
#ifndef SV_BUFFER_H
#define SV_BUFFER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "sv/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Filled by read_id_assignment: binds `id` to `name`. */
typedef struct sv_id_assignment {
  uint32_t id;
  const char *name;  /* lent: must stay valid until `id` is rebound or the iterator is destroyed */
  uint32_t reserved; /* set to 0 before the call; never read */
} sv_id_assignment;

/* Filled by read_event: one event of the trace. */
typedef struct sv_event_entry {
  uint32_t id;
  uint64_t timestamp; /* taken verbatim; the runtime gives it no unit */
  const void *data;   /* lent: the payload, valid until the next advance */
  uint32_t size;      /* payload bytes */
} sv_event_entry;

/* Host callbacks that deliver the trace. Copied into the iterator at create. */
typedef struct sv_buffer_source {
  void *user_data;                                                    /* 0 */
  bool (*has_more)(void *user_data);                                  /* 1: asked before every read */
  bool (*read_id_assignment)(void *user_data, sv_id_assignment *out); /* 2: false = not one; consume nothing */
  bool (*read_event)(void *user_data, sv_event_entry *out);           /* 3: false = not one; consume nothing */
  void (*dispose)(void *user_data);                                   /* 4: once, first thing in destroy */
} sv_buffer_source;

/* Host memory for event records. Used for the duration of one call only. */
typedef struct sv_event_allocator {
  void *user_data;                                  /* 0 */
  void *(*allocate)(void *user_data, size_t size);  /* 1: a block of at least size bytes, or null */
  void (*free)(void *user_data, void *block);       /* 2: gives back a block from allocate */
} sv_event_allocator;

/* Host output for JSON text. `write` is printf-like; literal pieces arrive as
 * the format with no arguments, each value as one conversion and one argument. */
typedef struct sv_event_printer {
  void *user_data;                                      /* 0 */
  void (*write)(void *user_data, const char *format, ...); /* 1: result ignored */
} sv_event_printer;

/* How one event name is decoded, printed and released. Static, read-only, owned
 * by its catalogue for the library's lifetime; the registry stores the pointer. */
typedef struct sv_event_descriptor {
  const char *name; /* 0: e.g. "/pipeline/acquired_output" */
  /* 1: the iterator's current payload as a new record, or null (no payload,
   *    short payload, allocation failed). */
  void *(*decode)(void *iterator, const sv_event_allocator *allocator);
  /* 2: frees a record from decode with the same allocator; null is a no-op. */
  void (*release)(void *record, const sv_event_allocator *allocator);
  /* 3: writes the record as one JSON object; never changes it. */
  void (*print)(const void *record, const sv_event_printer *printer);
} sv_event_descriptor;

/* Filled by sv_buffer_iterator_create. `object` is passed as the first argument
 * of slots 2 to 7 and of the exported functions that take an iterator. */
typedef struct sv_iterator_interface {
  void *object;                                                           /* 0 */
  const char *(*type_name)(void *iterator);                               /* 1: always "buffer" */
  const sv_event_descriptor *(*find_descriptor)(void *iterator, const char *name); /* 2 */
  bool (*advance)(void *iterator);                                        /* 3: false = no more entries */
  const char *(*event_name)(void *iterator);                              /* 4 */
  uint64_t (*event_timestamp)(void *iterator);                            /* 5 */
  const sv_event_descriptor *(*event_descriptor)(void *iterator);         /* 6 */
  void (*destroy)(void *iterator);                                        /* 7: disposes the source, frees all */
} sv_iterator_interface;

/* Creates an iterator over a copy of `source` and fills `out`. Never fails
 * visibly: when memory runs out it logs an error and fills `out` with an
 * iterator that is empty and exhausted (advance returns false, destroy still
 * disposes the source). */
SV_EXPORT void sv_buffer_iterator_create(const sv_buffer_source *source,
                                         sv_iterator_interface *out) SV_NOEXCEPT;

/* Binds descriptor->name to `descriptor` in the iterator's registry, replacing
 * (and logging) an earlier binding. Affects ids assigned from now on. */
SV_EXPORT void sv_buffer_iterator_register_event(void *iterator,
                                                 const sv_event_descriptor *descriptor) SV_NOEXCEPT;

/* The current event's payload; either pointer may be null. */
SV_EXPORT void sv_buffer_iterator_get_raw_data(void *iterator, const void **data,
                                               uint32_t *size) SV_NOEXCEPT;

/* Registers the library's whole catalogue when `type_name` is "buffer";
 * any other type name does nothing. */
SV_EXPORT void zizarurar_register_events(void *iterator, const char *type_name) SV_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* SV_BUFFER_H */
