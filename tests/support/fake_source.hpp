// A scripted buffer source: a list of entries delivered in order, with a
// record of every callback the iterator made.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "sv/buffer.h"

namespace sv::test {

// One id-to-name entry of the script; the name pointer is handed to the reader as it is, so the
// text must outlive every read of it.
struct assign {
  uint32_t id;
  const char* name;
};
struct event {
  uint32_t id;
  uint64_t timestamp;
  std::vector<uint8_t> payload;
};
using entry = std::variant<assign, event>;

// The callbacks read entries[next], and only a read that matches the entry's kind advances next. A
// read of the other kind returns false and leaves next alone, so the caller can try the other
// reader on the same entry. A read needs has_more to have returned true first: at next ==
// entries.size() the index is out of range.
struct fake_source {
  std::vector<entry> entries;
  std::size_t next = 0;
  // Every callback appends its name, so a test can check the order of calls as well as their
  // count.
  std::vector<std::string> calls;  // "has_more", "read_event", "read_id_assignment", "dispose"
  int disposed = 0;

  explicit fake_source(std::vector<entry> script = {}) : entries(std::move(script)) {}

  sv_buffer_source as_source() {
    // The context is this, so the fake_source must stay alive and in place for as long as the
    // returned source is used.
    return {this, &fake_source::has_more, &fake_source::read_id_assignment,
            &fake_source::read_event, &fake_source::dispose};
  }

  static fake_source& self(void* p) { return *static_cast<fake_source*>(p); }
  static bool has_more(void* p) {
    self(p).calls.push_back("has_more");
    return self(p).next < self(p).entries.size();
  }
  static bool read_id_assignment(void* p, sv_id_assignment* out) {
    auto& s = self(p);
    s.calls.push_back("read_id_assignment");
    const auto* a = std::get_if<assign>(&s.entries[s.next]);
    if (a == nullptr) return false;
    out->id = a->id;
    out->name = a->name;
    ++s.next;
    return true;
  }
  static bool read_event(void* p, sv_event_entry* out) {
    auto& s = self(p);
    s.calls.push_back("read_event");
    const auto* e = std::get_if<event>(&s.entries[s.next]);
    if (e == nullptr) return false;
    out->id = e->id;
    out->timestamp = e->timestamp;
    // An empty payload is given as a null pointer with size 0, not as a pointer to an empty
    // buffer.
    out->data = e->payload.empty() ? nullptr : e->payload.data();
    out->size = static_cast<uint32_t>(e->payload.size());
    ++s.next;
    return true;
  }
  // Only counts: each call adds one to disposed, so a second dispose shows up as 2.
  static void dispose(void* p) {
    self(p).calls.push_back("dispose");
    ++self(p).disposed;
  }
};

}  // namespace sv::test
