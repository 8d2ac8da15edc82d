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

class positioned_iterator {
 public:
  // `data_is_null` delivers a null payload pointer with the given size.
  explicit positioned_iterator(const std::vector<uint8_t>& payload, bool data_is_null = false)
      : payload_(payload), null_(data_is_null) {
    const sv_buffer_source s{this, [](void*) { return true; }, &positioned_iterator::read_assignment,
                             &positioned_iterator::read_event, [](void*) {}};
    sv_buffer_iterator_create(&s, &it_);
    it_.advance(it_.object);
  }
  ~positioned_iterator() { it_.destroy(it_.object); }
  positioned_iterator(const positioned_iterator&) = delete;
  positioned_iterator& operator=(const positioned_iterator&) = delete;
  void* object() const { return it_.object; }

 private:
  // Names id 0 once, so that the event is not reported as unknown.
  static bool read_assignment(void* self, sv_id_assignment* a) {
    auto& p = *static_cast<positioned_iterator*>(self);
    if (p.named_) return false;
    a->id = 0;
    a->name = "/test/event";
    p.named_ = true;
    return true;
  }
  static bool read_event(void* self, sv_event_entry* e) {
    auto& p = *static_cast<positioned_iterator*>(self);
    if (!p.named_) return false;
    e->id = 0;
    e->data = p.null_ || p.payload_.empty() ? nullptr : p.payload_.data();
    e->size = static_cast<uint32_t>(p.payload_.size());
    return true;
  }
  std::vector<uint8_t> payload_;
  bool null_;
  bool named_ = false;
  sv_iterator_interface it_{};
};

// The JSON text of one payload decoded under `d`, or nullopt when decode gives null.
inline std::optional<std::string> decode_and_print(const sv_event_descriptor& d,
                                                   const std::vector<uint8_t>& payload,
                                                   counting_allocator& allocator) {
  positioned_iterator it(payload);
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
