// The text form of a trace: JSON Lines, one entry per line, for hand-written
// fixtures and bug reports. It carries exactly the entries of the binary form:
//
//   {"svtrace": 1}                                   first line: form and version
//   {"id": 5, "name": "/pipeline/acquired_output"}   id assignment
//   {"id": 5, "name_hex": "2f70..."}                 id assignment, name not UTF-8
//   {"id": 5, "ts": 1000, "hex": "8002000000000000ff"}  event, payload as hex
//
// Blank lines are skipped; a UTF-8 byte order mark before the first line is
// skipped; anything else that is not one of these objects is an error.
//
// Lines are parsed one at a time by an event parser that builds no tree: an
// entry is a flat object, so a nested value is refused where it starts and
// the depth of hostile input never turns into recursion or memory.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/input/trace_file.hpp"

namespace svt {

class output;

inline constexpr std::string_view kTextHeaderLine = "{\"svtrace\": 1}\n";

// Turns the lines of the text form into entries, one line per call.
class text_line_parser {
 public:
  enum class result { skip, entry, error };

  // `line` without its '\n' (and without a byte order mark). skip: a blank
  // line or the header line; entry: `out` is filled, its pointers valid until
  // the next call (offset left to the caller); error: `why` says what is wrong,
  // quoting at most a few hundred bytes of the line.
  result parse(std::string_view line, entry& out, std::string& why);
  bool seen_header() const { return seen_header_; }

 private:
  bool seen_header_ = false;
  std::string name_;
  std::vector<uint8_t> payload_;
};

// The message for input that ends without the header line.
inline constexpr const char* kMissingTextHeader = "text trace without its {\"svtrace\": 1} line";

// Parses the text form and appends its entries to `writer`. On a fault the
// entries before the faulty line have been appended.
std::optional<input_error> parse_text(std::span<const uint8_t> text, trace_writer& writer);

// Appends one entry as a line of the text form.
void append_text_line(std::string& out, const entry& e);
// The same into an output; a large payload is written in blocks, so the line
// never has to be held whole in memory.
void append_text_line(output& out, const entry& e);

// Writes the entries of a binary trace in the text form. On a fault the lines
// of every entry before it have been written. `write_failed` reports output errors.
std::optional<input_error> write_text(std::span<const uint8_t> binary, std::FILE* out,
                                      bool& write_failed);

}  // namespace svt
