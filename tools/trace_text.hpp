// The text form of a trace: JSON Lines, one entry per line, for hand-written
// fixtures and bug reports. It carries exactly the entries of the binary form:
//
//   {"svtrace": 1}                                   first line: form and version
//   {"id": 5, "name": "/pipeline/acquired_output"}   id assignment
//   {"id": 5, "name_hex": "2f70..."}                 id assignment, name not UTF-8
//   {"id": 5, "ts": 1000, "hex": "8002000000000000ff"}  event, payload as hex
//
// Blank lines are skipped; anything else that is not one of these objects is
// an error. Text traces are parsed whole into memory: they are meant to be small.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>

#include "tools/trace_file.hpp"

namespace svt {

// Parses the text form and appends its entries to `writer`. On a fault the
// entries before the faulty line have been appended.
std::optional<input_error> parse_text(std::span<const uint8_t> text, trace_writer& writer);

// Writes the entries of a binary trace in the text form. On a fault the lines
// of every entry before it have been written. `write_failed` reports output errors.
std::optional<input_error> write_text(std::span<const uint8_t> binary, std::FILE* out,
                                      bool& write_failed);

}  // namespace svt
