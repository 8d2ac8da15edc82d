// The values of a decoded record in print order, without their paths.
//
// field_capture reads a record's structure from the literal pieces and builds
// every value's path; that is needed once per event type (its shape). After
// that, the k-th value a record prints is the k-th field of its type's shape,
// so readers on the hot path (predicates, table sinks) take only the values:
// one conversion read per value (conversion.hpp), no text. The shape's field
// count is the check that a record printed as its type's sample did.
//
// Owns:    its values; valid until the next clear().
// Threads: one capture per thread.
#pragma once

#include <span>
#include <vector>

#include "sv/buffer.h"
#include "tools/record/record_fields.hpp"

namespace svt {

class value_capture {
 public:
  value_capture() : printer_{this, &value_capture::write} { values_.reserve(64); }
  value_capture(const value_capture&) = delete;
  value_capture& operator=(const value_capture&) = delete;

  const sv_event_printer& printer() const { return printer_; }
  void clear() {
    values_.clear();
    ok_ = true;
  }
  std::span<const field_value> values() const { return values_; }
  // False when a piece held a conversion that is not a record value.
  bool ok() const { return ok_; }

 private:
  static void write(void* user_data, const char* format, ...);

  sv_event_printer printer_;
  std::vector<field_value> values_;
  bool ok_ = true;
};

}  // namespace svt
