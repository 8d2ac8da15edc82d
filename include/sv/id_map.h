/* Id map: a growable array of fixed-size elements indexed by a 32-bit id.
 *
 * Owns:       `items` only; the record itself belongs to the caller.
 * Invariants: items == NULL <=> capacity == 0; bytes never written read as 0;
 *             growth keeps [0, old capacity) and zeroes the new elements.
 *             Pointers from write/read die at the next growing write or cleanup.
 *             All index and size arithmetic is unsigned 32-bit: a write whose
 *             new capacity or byte size would not fit returns null.
 * Threads:    one thread at a time per map.
 */
#ifndef SV_ID_MAP_H
#define SV_ID_MAP_H

#include <stdbool.h>
#include <stdint.h>

#include "sv/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sv_id_map {
  void *items;           /* owned: capacity * element_size bytes, or null */
  uint32_t element_size; /* bytes per element, fixed by sv_id_map_init */
  uint32_t capacity;     /* valid indexes are [0, capacity) */
} sv_id_map;

/* Allocates a zeroed block of `capacity` elements. False, with the map left
 * untouched, when either argument is 0; false with `items` null when the block
 * cannot be had. */
SV_EXPORT bool sv_id_map_init(sv_id_map *map, uint32_t element_size,
                              uint32_t capacity) SV_NOEXCEPT;

/* Pointer to element `index`, growing the map first when index >= capacity
 * (to twice the capacity, or index + 1 if that is larger). Null, with the map
 * unchanged, when it cannot grow or was never initialised. */
SV_EXPORT void *sv_id_map_write(sv_id_map *map, uint32_t index) SV_NOEXCEPT;

/* Pointer to element `index`, or null when index >= capacity. Never grows. */
SV_EXPORT void *sv_id_map_read(const sv_id_map *map, uint32_t index) SV_NOEXCEPT;

/* Zeroes element `index` if it exists; never grows. */
SV_EXPORT void sv_id_map_clear(sv_id_map *map, uint32_t index) SV_NOEXCEPT;

/* Frees the block; the map reads as empty afterwards and may be initialised again. */
SV_EXPORT void sv_id_map_cleanup(sv_id_map *map) SV_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* SV_ID_MAP_H */
