#include "tools/support/json_text.hpp"

#include <algorithm>

namespace svt {

namespace {

// Length of the well-formed UTF-8 sequence at text[i], or 0 if there is none.
std::size_t utf8_sequence(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t b0 = byte(i);
  if (b0 < 0x80) return 1;
  std::size_t length;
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
  // Room for the usual case (nothing to escape) at once: growing by doubling
  // would leave up to twice a long name's bytes allocated for good.
  out.reserve(out.size() + text.size() + 2);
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
    if (n == 0) {  // control character, or a byte that is not part of UTF-8
      // A stray byte 0x80-0xFF becomes U+F780-U+F7FF (private use), never
      // its Latin-1 reading: "\xe9" and "é" must stay two different names.
      out.append(c < 0x80 ? "\\u00" : "\\uf7");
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

namespace {

bool continuation(std::string_view text, std::size_t i) {
  return (static_cast<uint8_t>(text[i]) & 0xC0) == 0x80;
}

// The JSON text of text[from, end), with the closing quote when `end` is the
// text's end, and whether it is that. `from` starts a sequence (no
// continuation byte), and the cut is moved onto the next byte that is not a
// continuation: what a cut sequence reads past its end is then a byte that
// ends it in the whole text too, so the piece encodes exactly as its place
// in the whole text does.
bool encode_piece(std::string& out, std::string_view text, std::size_t from, std::size_t end) {
  end = std::min(end, text.size());
  while (end < text.size() && continuation(text, end)) ++end;
  out.clear();
  append_json_string(out, text.substr(from, end - from));
  out.erase(0, 1);  // the opening quote, the same for both
  if (end < text.size()) out.pop_back();
  return end == text.size();
}

}  // namespace

bool json_string_less(std::string_view a, std::string_view b) {
  std::size_t common = 0;
  const std::size_t shorter = std::min(a.size(), b.size());
  while (common < shorter && a[common] == b[common]) ++common;
  if (common == a.size() && common == b.size()) return false;
  // Both texts encode alike up to `from`: no sequence before it reaches the
  // first difference (a sequence is at most 4 bytes, and `from` itself is no
  // continuation, so none runs across it), and a sequence starts there.
  std::size_t from = common >= 4 ? common - 4 : 0;
  while (from > 0 && continuation(a, from)) --from;
  std::string ea, eb;
  for (std::size_t window = 16;; window *= 4) {
    const bool a_whole = encode_piece(ea, a, from, from + window);
    const bool b_whole = encode_piece(eb, b, from, from + window);
    const std::size_t n = std::min(ea.size(), eb.size());
    for (std::size_t i = 0; i < n; ++i)
      if (ea[i] != eb[i]) return static_cast<uint8_t>(ea[i]) < static_cast<uint8_t>(eb[i]);
    // One is a prefix of the other: decided when the shorter one is whole.
    if (ea.size() <= eb.size() && a_whole) return ea.size() < eb.size() || !b_whole;
    if (eb.size() < ea.size() && b_whole) return false;
  }
}

void append_hex(std::string& out, const uint8_t* data, std::size_t size) {
  const std::size_t at = out.size();
  out.resize(at + 2 * size);
  char* p = out.data() + at;
  for (std::size_t i = 0; i < size; ++i) {
    *p++ = kHexDigits[data[i] >> 4];
    *p++ = kHexDigits[data[i] & 15];
  }
}

namespace {

void append_escaped_byte(std::string& out, uint8_t c) {
  out.append("\\x");
  out.push_back(kHexDigits[c >> 4]);
  out.push_back(kHexDigits[c & 15]);
}

// True for a well-formed sequence that must not reach a terminal as it is:
// C1 controls (U+0080..U+009F) and the bidirectional embedding, override and
// isolate characters (U+202A..U+202E, U+2066..U+2069), which can reorder
// what is shown around them.
bool is_hidden_control(std::string_view seq) {
  const auto b = [&](std::size_t k) { return static_cast<uint8_t>(seq[k]); };
  if (seq.size() == 2) return b(0) == 0xC2 && b(1) <= 0x9F;
  if (seq.size() == 3 && b(0) == 0xE2 && b(1) == 0x80) return b(2) >= 0xAA && b(2) <= 0xAE;
  if (seq.size() == 3 && b(0) == 0xE2 && b(1) == 0x81) return b(2) >= 0xA6 && b(2) <= 0xA9;
  return false;
}

// Appends the display form of text[0, limit) and returns the input bytes used.
std::size_t append_display_prefix(std::string& out, std::string_view text, std::size_t limit) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<uint8_t>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      if (i + 1 > limit) break;
      if (c == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const std::size_t n = c < 0x80 ? 0 : utf8_sequence(text, i);
    if (n == 0) {  // C0 control, DEL or a byte outside well-formed UTF-8
      if (i + 1 > limit) break;
      append_escaped_byte(out, c);
      ++i;
      continue;
    }
    if (i + n > limit) break;
    const std::string_view seq = text.substr(i, n);
    if (is_hidden_control(seq)) {
      for (const char k : seq) append_escaped_byte(out, static_cast<uint8_t>(k));
    } else {
      out.append(seq);
    }
    i += n;
  }
  return i;
}

}  // namespace

void append_display_safe(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size());  // the usual case: nothing to escape
  append_display_prefix(out, text, text.size());
}

std::string display_safe(std::string_view text) {
  std::string out;
  append_display_safe(out, text);
  return out;
}

void append_capped(std::string& out, std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) {
    out.append(text);
    return;
  }
  std::size_t cut = max_bytes;
  // Back up to the start of a UTF-8 sequence (at most three continuation bytes).
  for (int k = 0; k < 3 && cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80; ++k) --cut;
  out.append(text.substr(0, cut));
  out.append("... (");
  append_number(out, text.size() - cut);
  out.append(" more bytes)");
}

void append_display_quote(std::string& out, std::string_view text, std::size_t max_bytes) {
  const std::size_t used = append_display_prefix(out, text, max_bytes);
  if (used < text.size()) {
    out.append("... (");
    append_number(out, text.size() - used);
    out.append(" more bytes)");
  }
}

}  // namespace svt
