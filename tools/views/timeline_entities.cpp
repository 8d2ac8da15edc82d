// The timeline's entity book: processes, entities and their threads.
#include <algorithm>
#include <charconv>

#include "tools/support/decimal.hpp"
#include "tools/support/json_text.hpp"
#include "tools/views/timeline_books.hpp"

namespace svt {

namespace {

// Writes v as lowercase hex after "0x", so 255 becomes "0xff"; the buffer has room for the 16
// digits a uint64_t can need.
void append_hex_number(std::string& out, uint64_t v) {
  char text[24];
  const auto r = std::to_chars(text, text + sizeof text, v, 16);
  out += "0x";
  out.append(text, r.ptr);
}

// The entity's label from its pattern's label and key values.
std::string label_of(const entity_pattern& pattern, const uint64_t (&k)[2]) {
  std::string out;
  const std::string_view p = pattern.label;
  for (std::size_t i = 0; i < p.size(); ++i) {
    // A placeholder is "{0}" or "{1}" for k[0] or k[1] in decimal, or "{0x}" and "{1x}" for hex.
    // With the label "module {1} of {0x}" and k = {4096, 3}, the result is "module 3 of 0x1000".
    // Skipping 2 or 3 leaves i on the closing brace, and the loop's ++i then steps past it.
    if (p[i] == '{' && i + 2 < p.size() && (p[i + 1] == '0' || p[i + 1] == '1')) {
      const uint64_t v = k[p[i + 1] - '0'];
      const bool hex = p[i + 2] == 'x';
      if (hex) append_hex_number(out, v); else append_number(out, v);
      i += hex ? 3 : 2;  // past the closing brace
      continue;
    }
    out += p[i];
  }
  return out;
}

}  // namespace

// Folds v into h and multiplies, spreading the bits of both values over the result. entity_of
// indexes recent_ by the top kRecentBits bits of the chained hash, and span_book uses the top 32
// bits as its tag.
uint64_t timeline_mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  return h * 0xBF58476D1CE4E5B9ull;
}

uint32_t entity_book::process(const std::string& group, std::string_view group_json) {
  // The pid is taken before the insert, so the first group gets pid 1. Slot 0 of groups_ and
  // group_json_ is a placeholder, so pids index those vectors directly.
  auto [it, fresh] = pids_.try_emplace(group, static_cast<uint32_t>(pids_.size() + 1));
  if (fresh) {
    groups_.push_back(group);
    group_json_.emplace_back(group_json);
    env_.sink.process(it->second, group, it->second);
  }
  return it->second;
}

uint32_t entity_book::process(uint32_t file, std::string_view label, const std::string& group,
                              std::string_view group_json) {
  if (file == 0) return process(group, group_json);
  // The "FILE\0group" key keeps this file's groups apart from plain groups. Both share one pid
  // numbering, so file 2's "x" and the plain "x" get different pids.
  std::string key = std::to_string(file);
  key += '\0';
  key += group;
  auto [it, fresh] = pids_.try_emplace(std::move(key), static_cast<uint32_t>(pids_.size() + 1));
  if (fresh) {
    groups_.push_back(group);
    group_json_.emplace_back(group_json);
    env_.sink.process(it->second, std::string(label) + ": " + group, it->second);
  }
  return it->second;
}

uint32_t entity_book::group_thread(uint32_t pid) {
  auto [it, fresh] = group_threads_.try_emplace(pid, 0);
  if (fresh) {
    it->second = next_tid_++;
    // Sort index 0 places the "events" thread ahead of every entity thread, which starts at 1 +
    // ordinal * 64.
    env_.sink.thread({pid, it->second}, "events", 0);
  }
  return it->second;
}

uint32_t entity_book::entity_of(uint32_t pid, uint16_t kind, const entity_pattern& pattern, const uint64_t (&k)[2]) {
  entity_key key{pid, kind, {k[0], k[1]}};
  recent& seen = recent_[entity_hash{}(key) >> (64 - kRecentBits)];
  if (seen.index != UINT32_MAX && seen.key == key) return seen.index;
  if (auto it = index_.find(key); it != index_.end()) {
    seen = recent{key, it->second};
    return it->second;
  }
  std::string label;
  const timeline_options& options = env_.options;
  // Shared entities also count in entities_. Past the bound they are still created, at most one
  // per kind and pid.
  if (entities_.size() >= options.max_entities) {
    // Past the bound every new entity of this kind shares one thread.
    ++env_.counts.shared_entities;
    // Replacing the key values with all ones maps every later new entity of this kind in the pid
    // to one key. These keys never reach recent_, so each of their events passes here again and is
    // counted.
    key.k[0] = key.k[1] = UINT64_MAX;
    if (auto it = index_.find(key); it != index_.end()) return it->second;
    if (!warned_ && options.warn) {
      options.warn("more than " + std::to_string(options.max_entities) +
                   " entities; later ones share an \"other\" thread per kind");
    }
    warned_ = true;
    label = "other " + std::string(pattern.kind) + "s";
  } else {
    label = label_of(pattern, k);
  }
  const auto index = static_cast<uint32_t>(entities_.size());
  entities_.push_back(entity{std::move(label), pid, 0, index});
  entities_.back().shared = key.k[0] != k[0] || key.k[1] != k[1];
  index_.emplace(key, index);
  if (key.k[0] == k[0] && key.k[1] == k[1]) seen = recent{key, index};  // not a shared one
  return index;
}

track_ref entity_book::base_track(uint32_t index) {
  entity& e = entities_[index];
  if (e.tid == 0) {
    e.tid = next_tid_++;
    // Each entity gets a band of 64 sort indexes. The ordinal equals the index, so entity 2's own
    // thread sorts at 129 and its lanes at 130 to 192.
    env_.sink.thread({e.pid, e.tid}, e.label, 1 + e.ordinal * 64);
  }
  return {e.pid, e.tid};
}

uint32_t entity_book::lane_thread(uint32_t index, std::string_view kind, std::size_t n) {
  entity& e = entities_[index];
  const uint32_t tid = next_tid_++;
  std::string name = e.label + ": ";
  name += kind;
  // Lane 0 is "label: kind" and lane 1 is "label: kind #2". Every call makes a new tid. After 63
  // lanes, all further lanes share the last sort offset.
  if (n > 0) name += " #" + std::to_string(n + 1);
  ++e.threads;
  // An entity's threads sort together: its own first, then its lanes as made.
  env_.sink.thread({e.pid, tid}, name, 1 + e.ordinal * 64 + std::min<uint32_t>(e.threads, 63));
  return tid;
}

entity_book::counter_line& entity_book::counter(uint32_t index, const timeline_rule& rule) {
  entity& e = entities_[index];
  // The counter line is matched by rule address, one line per rule per entity. A returned
  // reference can dangle once a later call adds a line, because the vector may grow.
  for (counter_line& c : e.counters)
    if (c.rule == &rule) return c;
  return e.counters.emplace_back(counter_line{&rule, e.label + ": " + std::string(rule.name), {}});
}

}  // namespace svt
