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
// backslash are escaped; a byte XX that is not part of well-formed UTF-8 is
// written as \uf7XX (U+F780-U+F7FF, a private-use character), so the output
// is always valid JSON and two texts that differ only in such bytes stay
// different (a Latin-1 reading would make "\xe9" and "é" one name). Text
// that itself holds U+F780-U+F7FF reads the same as those bytes.
void append_json_string(std::string& out, std::string_view text);

// Whether append_json_string's text for `a` sorts before that for `b`, byte
// by byte, without making either whole: the common prefix is skipped and only
// the bytes from a little before the first difference on are encoded, so two
// long names cost about what their common prefix costs to compare.
bool json_string_less(std::string_view a, std::string_view b);

// Appends the bytes as lower-case hex digits, two per byte.
void append_hex(std::string& out, const uint8_t* data, std::size_t size);

// Appends `text` so that it can go to a terminal as it stands: control bytes
// (C0, DEL, and the C1 range in its UTF-8 form), bidirectional-override
// characters and bytes that are not well-formed UTF-8 become \xNN; a backslash
// becomes \\ so that the escapes are unambiguous. Well-formed printable UTF-8 is
// kept. Nothing in the result can move the cursor, start an escape sequence or
// begin a new line, so file-derived text cannot forge or hide messages.
void append_display_safe(std::string& out, std::string_view text);
// The same as a string of its own, for a table cell or a title.
std::string display_safe(std::string_view text);

// Appends at most `max_bytes` bytes of `text` as they are (never cutting a
// UTF-8 sequence), then "... (N more bytes)" when some were left out. For
// messages that quote input and are made display-safe later, as a whole.
void append_capped(std::string& out, std::string_view text, std::size_t max_bytes = 200);

// Like append_display_safe, but of `text` at most `max_bytes` input bytes are
// shown (never cutting a UTF-8 sequence), followed by "..." and the number of
// bytes left out. For messages that quote input.
void append_display_quote(std::string& out, std::string_view text, std::size_t max_bytes = 200);

template <class T> inline void append_number(std::string& out, T value) {
  char text[24];
  const auto result = std::to_chars(text, text + sizeof text, value);
  out.append(text, result.ptr);
}

}  // namespace svt
