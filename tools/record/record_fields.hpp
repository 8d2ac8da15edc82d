// Typed fields of a decoded record, taken from the library's own print calls.
//
// A library prints a record as JSON through a printf-like callback: literal
// pieces ("{", "\"count\": ", ", ", "[", "]", "}") and one conversion per
// value. field_capture is such a printer that keeps the values with their
// paths instead of the text, so that predicates, timeline mappings and table
// schemas all read the record the way the library describes it, and no
// command needs to know a record's layout.
//
//   {"module": {"pipeline_ptr": 7, "module_index": 3}, "sizes": [10, 20]}
//     path "module.pipeline_ptr"  column "module.pipeline_ptr"  index -1
//     path "module.module_index"  column "module.module_index"  index -1
//     path "sizes[0]"             column "sizes"                index 0
//     path "sizes[1]"             column "sizes"                index 1
//
// Owns:       the capture owns the text behind every field's path and column;
//             both stay valid until the next clear().
// Invariants: fields appear in print order; a capture that met a piece it
//             cannot read (an unknown conversion, unbalanced brackets) says so
//             in ok() and keeps the fields read before it.
// Threads:    one capture per thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sv/buffer.h"
#include "tools/record/conversion.hpp"

namespace svt {

struct field {
  std::string_view path;    // keys joined by '.', array elements as "[i]"
  std::string_view column;  // the path without array indices
  int32_t index = -1;       // position in the innermost array, -1 outside arrays
  field_value value;
};

class field_capture {
 public:
  field_capture();
  field_capture(const field_capture&) = delete;
  field_capture& operator=(const field_capture&) = delete;

  // The printer to hand to a descriptor's print. Valid while the capture lives.
  const sv_event_printer& printer() const { return printer_; }

  // Forgets the previous record; call before each print.
  void clear();
  std::span<const field> fields() const { return adopted_ ? *adopted_ : std::span<const field>(fields_); }
  // False when the record used a piece this reader does not know.
  bool ok() const { return ok_; }
  // The first field whose path is `path`, or null.
  const field* find(std::string_view path) const;
  // Shows fields captured elsewhere (by a worker of a parallel walk) instead
  // of its own, until the next clear(); they are the caller's and must
  // outlive this use.
  void adopt(std::span<const field> fields, bool ok);

 private:
  static void write(void* user_data, const char* format, ...);
  void take_literal(std::string_view text);
  void enter_key();
  void take_value(field_value value);
  void fail() { ok_ = false; }

  struct level {
    bool array;
    int32_t index;          // arrays: index of the element being printed
    std::size_t key_begin;  // objects: where the current key starts in path_
    std::size_t path_size;  // size of path_ when this level was entered
    std::size_t column_size;
  };

  sv_event_printer printer_;
  std::vector<field> fields_;
  std::optional<std::span<const field>> adopted_;
  std::vector<level> levels_;
  std::string path_, column_;  // the path of the value being printed
  std::string arena_;          // texts of all fields' paths and columns, views point here
  bool in_key_ = false, escaped_ = false;
  std::string key_;
  bool ok_ = true;
};

}  // namespace svt
