/*
 * Copies a captured record's leaves, without their values, into an event_shape in print order,
 * with text copied into owned strings.
 */
#include "tools/record/shape.hpp"

namespace svt {

event_shape shape_of(std::string_view event_name, std::span<const field> fields) {
  event_shape shape;
  shape.event_name = std::string(event_name);
  shape.fields.reserve(fields.size());
  for (const field& f : fields)
    shape.fields.push_back(field_shape{std::string(f.path), std::string(f.column), f.index,
                                       f.value.type, f.value.bits});
  return shape;
}

}  // namespace svt
