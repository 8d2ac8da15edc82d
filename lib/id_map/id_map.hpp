// Id map internals: the exported sv_id_map_* functions wrap these; the
// iterator calls them directly. Contract in sv/id_map.h.
#pragma once

#include <cstdint>

#include "sv/id_map.h"

namespace sv::id_map {

[[nodiscard]] bool init(sv_id_map* map, uint32_t element_size, uint32_t capacity) noexcept;
[[nodiscard]] void* write(sv_id_map* map, uint32_t index) noexcept;
[[nodiscard]] void* read(const sv_id_map* map, uint32_t index) noexcept;
void clear(sv_id_map* map, uint32_t index) noexcept;
void cleanup(sv_id_map* map) noexcept;

// Maps of pointers, as the iterator keeps them. get: the stored pointer, or
// null beyond the capacity (never grows). set: grows as write does and returns
// true with the previous pointer in *previous, or false when the map cannot
// hold `id` (the map is then unchanged).
[[nodiscard]] inline void* get_pointer(const sv_id_map* map, uint32_t id) noexcept {
  if (id >= map->capacity) return nullptr;
  return static_cast<void**>(map->items)[id];
}
[[nodiscard]] bool set_pointer(sv_id_map* map, uint32_t id, const void* pointer,
                               const void** previous) noexcept;

}  // namespace sv::id_map
