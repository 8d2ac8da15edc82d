// Small JSON writing helpers for the tool's own output (names, hex payloads,
// numbers). The library's record text is embedded as it is printed.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace svt {

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates).
bool is_valid_utf8(std::string_view text);

// Appends `text` as a JSON string literal. Control characters, quote and
// backslash are escaped; a byte that is not part of well-formed UTF-8 is
// written as \u00XX (its Latin-1 reading), so the output is always valid JSON.
void append_json_string(std::string& out, std::string_view text);

// Appends the bytes as lower-case hex digits, two per byte.
void append_hex(std::string& out, const uint8_t* data, std::size_t size);

template <class T> inline void append_number(std::string& out, T value) {
  char text[24];
  const auto result = std::to_chars(text, text + sizeof text, value);
  out.append(text, result.ptr);
}

}  // namespace svt

namespace svt {

// Appends file-derived text for a terminal or a log line: printable UTF-8 as
// it is; control bytes, DEL, backslash and bytes that are not UTF-8 as \xNN,
// so no text from a file can move the cursor, ring or forge a line.
void append_display_text(std::string& out, std::string_view text);

}  // namespace svt
