// Decodes one payload through a descriptor the way a host does: an iterator
// over a one-event source, positioned on the event, then decode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/event_host.hpp"
#include "support/fake_source.hpp"
#include "sv/buffer.h"

namespace sv::test {

// An iterator over a source that names id 0 once and then delivers one event
// whose payload is exactly (data, size): either may be null or zero on its own,
// which a vector-backed source cannot express.
class standing_iterator {
 public:
  standing_iterator(const void* data, uint32_t size) : data_(data), size_(size) { stand(); }
  // The payload is copied and kept for the iterator's life; an empty one is null.
  explicit standing_iterator(const std::vector<uint8_t>& payload)
      : owned_(payload),
        data_(owned_.empty() ? nullptr : owned_.data()),
        size_(static_cast<uint32_t>(owned_.size())) {
    stand();
  }
  ~standing_iterator() { it_.destroy(it_.object); }
  standing_iterator(const standing_iterator&) = delete;
  standing_iterator& operator=(const standing_iterator&) = delete;

  void* object() const { return it_.object; }
  bool standing() const { return standing_; }

 private:
  static standing_iterator& self(void* p) { return *static_cast<standing_iterator*>(p); }
  static bool read_assignment(void* p, sv_id_assignment* a) {
    if (self(p).named_) return false;
    a->id = 0;
    a->name = "/test/event";
    self(p).named_ = true;
    return true;
  }
  void stand() {
    const sv_buffer_source s{this, [](void*) { return true; }, &standing_iterator::read_assignment,
                             &standing_iterator::read_event, [](void*) {}};
    sv_buffer_iterator_create(&s, &it_);
    standing_ = it_.advance(it_.object);
  }
  static bool read_event(void* p, sv_event_entry* e) {
    if (!self(p).named_) return false;
    e->id = 0;
    e->data = self(p).data_;
    e->size = self(p).size_;
    return true;
  }

  std::vector<uint8_t> owned_;
  const void* data_;
  uint32_t size_;
  bool named_ = false;
  bool standing_ = false;
  sv_iterator_interface it_{};
};

// The JSON text of one payload decoded under `d`, or nullopt when decode gives null.
inline std::optional<std::string> decode_and_print(const sv_event_descriptor& d,
                                                   const std::vector<uint8_t>& payload,
                                                   counting_allocator& allocator) {
  standing_iterator it(payload);
  const sv_event_allocator a = allocator.as_allocator();
  void* record = d.decode(it.object(), &a);
  if (record == nullptr) return std::nullopt;
  recording_printer printer;
  const sv_event_printer p = printer.as_printer();
  d.print(record, &p);
  d.release(record, &a);
  return printer.text;
}

}  // namespace sv::test
