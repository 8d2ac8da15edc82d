#include "lib/id_map/id_map.hpp"

#include <cstring>

#include "lib/common/alloc.hpp"

namespace sv::id_map {

bool init(sv_id_map* map, uint32_t element_size, uint32_t capacity) noexcept {
  if (element_size == 0 || capacity == 0) return false;
  // calloc refuses a product that overflows; the 32-bit byte size is checked
  // too, so that every later index computation stays within 32 bits.
  if (uint64_t{element_size} * capacity > UINT32_MAX) {
    map->items = nullptr;
    return false;
  }
  map->items = mem::allocate_zeroed(capacity, element_size);
  if (map->items == nullptr) return false;
  map->element_size = element_size;
  map->capacity = capacity;
  return true;
}

void* write(sv_id_map* map, uint32_t index) noexcept {
  if (map->items == nullptr || map->element_size == 0) return nullptr;  // never initialised
  if (index >= map->capacity) {
    const uint64_t doubled = uint64_t{map->capacity} * 2;
    const uint64_t new_capacity = index < doubled ? doubled : uint64_t{index} + 1;
    const uint64_t new_bytes = new_capacity * map->element_size;
    if (new_capacity > UINT32_MAX || new_bytes > UINT32_MAX) return nullptr;
    // A fresh zeroed block rather than realloc + memset: for a large jump (one
    // big id) the heap hands out untouched zero pages, so memory is only paid
    // for where ids are actually stored.
    void* grown = mem::allocate_zeroed(static_cast<std::size_t>(new_capacity), map->element_size);
    if (grown == nullptr) return nullptr;
    std::memcpy(grown, map->items, std::size_t{map->capacity} * map->element_size);
    mem::release(map->items);
    map->items = grown;
    map->capacity = static_cast<uint32_t>(new_capacity);
  }
  return static_cast<char*>(map->items) + std::size_t{index} * map->element_size;
}

void* read(const sv_id_map* map, uint32_t index) noexcept {
  if (index >= map->capacity) return nullptr;
  return static_cast<char*>(map->items) + std::size_t{index} * map->element_size;
}

void clear(sv_id_map* map, uint32_t index) noexcept {
  if (void* element = read(map, index)) std::memset(element, 0, map->element_size);
}

void cleanup(sv_id_map* map) noexcept {
  mem::release(map->items);
  map->items = nullptr;
  map->element_size = 0;
  map->capacity = 0;
}

bool set_pointer(sv_id_map* map, uint32_t id, const void* pointer, const void** previous) noexcept {
  void* slot = write(map, id);
  if (slot == nullptr) return false;
  const void* old;
  std::memcpy(&old, slot, sizeof old);
  std::memcpy(slot, &pointer, sizeof pointer);
  if (previous != nullptr) *previous = old;
  return true;
}

}  // namespace sv::id_map

// The exported entry points also accept a null map, as an empty one that
// cannot be initialised: hosts get null and false rather than a crash.
extern "C" {

SV_EXPORT bool sv_id_map_init(sv_id_map* map, uint32_t element_size, uint32_t capacity) noexcept {
  return map != nullptr && sv::id_map::init(map, element_size, capacity);
}
SV_EXPORT void* sv_id_map_write(sv_id_map* map, uint32_t index) noexcept {
  return map != nullptr ? sv::id_map::write(map, index) : nullptr;
}
SV_EXPORT void* sv_id_map_read(const sv_id_map* map, uint32_t index) noexcept {
  return map != nullptr ? sv::id_map::read(map, index) : nullptr;
}
SV_EXPORT void sv_id_map_clear(sv_id_map* map, uint32_t index) noexcept {
  if (map != nullptr) sv::id_map::clear(map, index);
}
SV_EXPORT void sv_id_map_cleanup(sv_id_map* map) noexcept {
  if (map != nullptr) sv::id_map::cleanup(map);
}

}  // extern "C"
