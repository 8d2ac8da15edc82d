// The buffer iterator: walks a host's buffer source, binding event ids to names
// and to the descriptors registered under those names.
//
// The host-facing records (buffer source, entries, descriptor, interface) are
// declared in sv/buffer.h; this header is the runtime's own view of the object.
//
// Owns:       the object, the registry's nodes and both id map blocks, until
//             destroy. Borrows: names and payloads (the source's), descriptors
//             (the catalogue's), the logger (the host's or the default).
// Invariants: both id maps hold one pointer per id, null where never bound;
//             a name's descriptor is resolved once, when its id is assigned.
// Threads:    one thread at a time per iterator.
#pragma once

#include <cstdint>

#include "lib/radix_tree/radix_tree.hpp"
#include "sv/buffer.h"
#include "sv/id_map.h"
#include "sv/log.h"

namespace sv {

struct buffer_iterator {
  sv_buffer_source source;  // copied at create; callbacks and user_data stay the host's
  const sv_logger* logger;  // borrowed: the library logger as it was at create; never re-read
  radix_tree* registry;     // owned; values are borrowed descriptors
  sv_id_map descriptors_by_id;  // owned block of borrowed descriptor pointers
  sv_id_map names_by_id;        // owned block of names borrowed from the source
  const void* current_data;     // borrowed from the source until the next advance
  uint32_t current_size;
  const sv_event_descriptor* current_descriptor;  // borrowed from the catalogue
  const char* current_name;                       // borrowed from descriptor or source
  uint64_t current_timestamp;
};

// Capacity of both id maps at creation.
inline constexpr uint32_t kInitialIdCapacity = 64;

// The object behind an interface's `object` slot; null when creation failed.
[[nodiscard]] inline buffer_iterator* as_iterator(void* object) noexcept {
  return static_cast<buffer_iterator*>(object);
}

// The current event's payload, for the catalogues' decode (null/0 between events).
inline void current_payload(const void* object, const uint8_t** data, uint32_t* size) noexcept {
  const auto* it = static_cast<const buffer_iterator*>(object);
  if (it == nullptr) {
    *data = nullptr;
    *size = 0;
    return;
  }
  *data = static_cast<const uint8_t*>(it->current_data);
  *size = it->current_size;
}

// sv_buffer_iterator_register_event, callable without going through the
// exported name (which another loaded library could interpose).
void register_event(void* object, const sv_event_descriptor* descriptor) noexcept;

}  // namespace sv
