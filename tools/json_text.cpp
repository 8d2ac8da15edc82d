/*
 * Checks, escapes and hex-encodes text for JSON output and terminal display. A single decoder,
 * utf8_sequence, measures one well-formed UTF-8 sequence; is_valid_utf8 walks it across the whole
 * text, while append_json_string and append_display_text copy each accepted sequence whole and
 * escape any rejected byte alone, then resume at the next byte.
 */
#include "tools/json_text.hpp"

namespace svt {

namespace {

// Length of the well-formed UTF-8 sequence at text[i], or 0 if there is none.
std::size_t utf8_sequence(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t b0 = byte(i);
  if (b0 < 0x80) return 1;
  std::size_t length;
  // Narrowing the second byte rejects overlongs (E0 80..9F, F0 80..8F), surrogates (ED A0..BF) and
  // code points above U+10FFFF (F4 90 and up); for example, E0 9F 80 is refused.
  uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // Requires i < text.size(); this check keeps the continuation reads inside the text.
  if (text.size() - i < length) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  return length;
}

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8_sequence(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<uint8_t>(text[i]);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const std::size_t n = c < 0x20 ? 0 : utf8_sequence(text, i);
    if (n == 0) {  // control character or stray byte
      out.append("\\u00");
      out.push_back(kHexDigits[c >> 4]);
      out.push_back(kHexDigits[c & 15]);
      ++i;
      continue;
    }
    out.append(text.substr(i, n));
    i += n;
  }
  out.push_back('"');
}

void append_hex(std::string& out, const uint8_t* data, std::size_t size) {
  const std::size_t at = out.size();
  // Grows the string once and writes in place, high nibble first: 0x2f becomes "2f".
  out.resize(at + 2 * size);
  char* p = out.data() + at;
  for (std::size_t i = 0; i < size; ++i) {
    *p++ = kHexDigits[data[i] >> 4];
    *p++ = kHexDigits[data[i] & 15];
  }
}

}  // namespace svt

namespace svt {

void append_display_text(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<uint8_t>(text[i]);
    const std::size_t n = (c < 0x20 || c == 0x7f || c == '\\') ? 0 : utf8_sequence(text, i);
    // C1 controls (U+0080..U+009F) are two-byte sequences that terminals obey.
    const bool c1 = n == 2 && c == 0xC2 && static_cast<uint8_t>(text[i + 1]) < 0xA0;
    if (n == 0 || c1) {
      out += "\\x";
      out.push_back(kHexDigits[c >> 4]);
      out.push_back(kHexDigits[c & 15]);
      ++i;
      continue;
    }
    out.append(text.substr(i, n));
    i += n;
  }
}

}  // namespace svt
