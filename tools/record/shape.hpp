// The shape of a record: its leaves (path, column, index, type) without the
// values. One shape per event type tells --where which fields exist and the
// SQL sinks which columns a table has.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/record/record_fields.hpp"

namespace svt {

// One leaf of a record as a sample printed it; `field` without the value and
// with owned text, so that shapes outlive the capture that read them.
struct field_shape {
  std::string path;    // "buffers.sizes[3]"
  std::string column;  // "buffers.sizes"
  int32_t index = -1;
  value_type type = value_type::unsigned_integer;
  uint8_t bits = 64;
};

struct event_shape {
  std::string event_name;
  std::vector<field_shape> fields;  // print order
};

// The shape of one captured record.
event_shape shape_of(std::string_view event_name, std::span<const field> fields);

}  // namespace svt
