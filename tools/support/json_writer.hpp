// A small JSON writer for the tool's slow-path documents (the report's data,
// stats --json): it places the commas and the ": " after keys, escapes every
// key and string, and writes numbers the way those documents always have.
// The hand-tuned writers of the hot paths (the dump line, the trace-event
// writer) do not use it.
//
//   json_writer w(text);
//   w.begin_object().key("count").value(3).key("sizes").begin_array(json_writer::tight);
//   for (double s : sizes) w.number(s);
//   w.end_array().end_object();
//   // {"count": 3, "sizes": [1,2.5]}
//
// Owns:       nothing; appends to the caller's string, which must outlive it.
// Invariants: members and elements are separated by ", " (by "," in a tight
//             array); a key is followed by exactly one value. Misuse (a value
//             where a key is due, an unbalanced end) is a programming error,
//             caught by assertions in debug builds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tools/support/json_text.hpp"

namespace svt {

class json_writer {
 public:
  enum spacing : uint8_t { spaced, tight };

  explicit json_writer(std::string& out) : out_(out) {}

  json_writer& begin_object();
  json_writer& end_object();
  json_writer& begin_array(spacing s = spaced);
  json_writer& end_array();
  // The name of the next member of the object being written.
  json_writer& key(std::string_view name);

  json_writer& value(std::string_view text);  // a string, escaped
  json_writer& value(const char* text) { return value(std::string_view(text)); }
  json_writer& value(bool b) { return raw(b ? "true" : "false"); }
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  json_writer& value(T n) {
    before_value();
    append_number(out_, n);
    return *this;
  }
  json_writer& null() { return raw("null"); }
  // As "%.6g" writes it; null when not finite.
  json_writer& general(double v);
  // A whole number as an integer (below 2^53 or so), anything else as
  // general() does; null when not finite.
  json_writer& number(double v);
  // A value that is already JSON text (a name rendered once and kept).
  json_writer& raw(std::string_view json);

  // True when every object and array begun has ended.
  bool complete() const { return open_.empty() && !after_key_; }

 private:
  void before_value();

  struct level {
    bool array;
    bool tight;
    bool empty;
  };
  std::string& out_;
  std::vector<level> open_;
  bool after_key_ = false;
};

}  // namespace svt
