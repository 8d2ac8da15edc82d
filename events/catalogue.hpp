// Registration of a catalogue: its groups of descriptors, in order, into one
// iterator's registry, for the type name "buffer" only.
#pragma once

#include <cstring>
#include <span>

#include "lib/buffer/iterator.hpp"
#include "sv/buffer.h"

namespace sv::events {

inline constexpr const char* kIteratorTypeName = "buffer";

// Registers every descriptor of every group, in order, exactly as
// sv_buffer_iterator_register_event would (a name bound already is logged and
// rebound). Any type name other than "buffer", a null one included, registers
// and logs nothing.
inline void register_catalogue(void* iterator, const char* type_name,
                               std::initializer_list<std::span<const sv_event_descriptor>> groups) noexcept {
  if (type_name == nullptr || std::strcmp(type_name, kIteratorTypeName) != 0) return;
  for (auto group : groups) {
    for (const sv_event_descriptor& descriptor : group) register_event(iterator, &descriptor);
  }
}

}  // namespace sv::events
