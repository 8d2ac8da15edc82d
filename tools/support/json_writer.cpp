/*
 * Builds JSON text into the caller's string through chained calls. open_ holds one level per
 * unclosed object or array, recording whether it is an array, whether it is tight, and whether it
 * is still empty; after_key_ marks that a key was just written. Every value writer calls
 * before_value() first, which places the separator, while key() places the separator for object
 * members itself.
 */
#include "tools/support/json_writer.hpp"

#include <cassert>
#include <cmath>
#include <cstdio>

namespace svt {

// Right after a key, the value follows ": " with no separator, and a bare value at top level needs
// none either.
void json_writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (open_.empty()) return;
  level& top = open_.back();
  assert(top.array && "a member of an object needs a key first");
  if (!top.empty) out_ += top.tight ? "," : ", ";
  top.empty = false;
}

json_writer& json_writer::begin_object() {
  before_value();
  out_ += '{';
  open_.push_back({false, false, true});
  return *this;
}

json_writer& json_writer::end_object() {
  assert(!open_.empty() && !open_.back().array && !after_key_);
  open_.pop_back();
  out_ += '}';
  return *this;
}

json_writer& json_writer::begin_array(spacing s) {
  before_value();
  out_ += '[';
  open_.push_back({true, s == tight, true});
  return *this;
}

json_writer& json_writer::end_array() {
  assert(!open_.empty() && open_.back().array);
  open_.pop_back();
  out_ += ']';
  return *this;
}

json_writer& json_writer::key(std::string_view name) {
  assert(!open_.empty() && !open_.back().array && !after_key_);
  level& top = open_.back();
  if (!top.empty) out_ += ", ";
  top.empty = false;
  append_json_string(out_, name);
  out_ += ": ";
  after_key_ = true;
  return *this;
}

json_writer& json_writer::value(std::string_view text) {
  before_value();
  append_json_string(out_, text);
  return *this;
}

json_writer& json_writer::general(double v) {
  if (!std::isfinite(v)) return null();
  before_value();
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", v);
  out_ += text;
  return *this;
}

json_writer& json_writer::number(double v) {
  // Beyond 9e15 a double no longer holds every integer: those take %g too.
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9e15) return value(static_cast<int64_t>(v));
  return general(v);
}

json_writer& json_writer::raw(std::string_view json) {
  before_value();
  out_ += json;
  return *this;
}

}  // namespace svt
