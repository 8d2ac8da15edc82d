// Drives the iterator with an arbitrary entry stream built from the fuzz
// input, registers the core catalogue at arbitrary moments, and decodes,
// prints and releases every event it stops at. Checks: nothing crashes, the
// sanitizers stay quiet, every record is freed exactly once, and an event's
// descriptor is always the one registered under its name.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "sv/sv.h"

namespace {

// Names for id assignments, chosen by index. They include full event names, a truncated one, an
// unknown one and an empty one.
const char* const kKnownNames[] = {
    "/pipeline/acquired_output",          "/pipeline/released_input",
    "/stream_controller/push_av_sync_unbuffered", "/stream_controller/buffering_casting",
    "/stream_sockets/send_gather",        "/tcp_network/sent",
    "/tcp_network/received",              "/pipeline/unknown",
    "",                                   "/pipeline/acquired_outpu"};

// Reads the fuzz bytes in order. Past the end, u8 returns 0 and bytes returns a shorter vector, so
// building the script never fails on short input.
class input {
 public:
  input(const uint8_t* data, size_t size) : cur_(data), end_(data + size) {}
  bool empty() const { return cur_ == end_; }
  uint8_t u8() { return cur_ < end_ ? *cur_++ : 0; }
  uint32_t u16() { return u8() | uint32_t{u8()} << 8; }
  std::vector<uint8_t> bytes(size_t n) {
    n = std::min<size_t>(n, static_cast<size_t>(end_ - cur_));
    std::vector<uint8_t> out(cur_, cur_ + n);
    cur_ += n;
    return out;
  }

 private:
  const uint8_t* cur_;
  const uint8_t* end_;
};

// One scripted source entry: an id assignment, an event with its payload, or a point where the
// catalogue is registered.
struct step {
  enum kind { assign, event, register_catalogue } what;
  uint32_t id;
  const char* name;
  std::vector<uint8_t> payload;
};

// Serves the steps through the buffer source callbacks, with next as the shared cursor. iterator
// must be set before the first has_more, because registration steps use it.
struct script {
  std::vector<step> steps;
  size_t next = 0;
  void* iterator = nullptr;

  static script& self(void* p) { return *static_cast<script*>(p); }
  // Registration steps run inside has_more: the host may register at any time.
  static bool has_more(void* p) {
    auto& s = self(p);
    // Consecutive registration steps all run here, and they can repeat, which exercises
    // re-registration. The return value reports whether any other step remains.
    while (s.next < s.steps.size() && s.steps[s.next].what == step::register_catalogue) {
      zizarurar_register_events(s.iterator, "buffer");
      ++s.next;
    }
    return s.next < s.steps.size();
  }
  static bool read_id_assignment(void* p, sv_id_assignment* a) {
    auto& s = self(p);
    const step& st = s.steps[s.next];
    // A step of another kind is not consumed, so next stays put and the entry can be read by the
    // other callback.
    if (st.what != step::assign) return false;
    a->id = st.id;
    a->name = st.name;
    ++s.next;
    return true;
  }
  static bool read_event(void* p, sv_event_entry* e) {
    auto& s = self(p);
    const step& st = s.steps[s.next];
    if (st.what != step::event) return false;
    e->id = st.id;
    e->timestamp = st.id * 7u;
    // An empty payload is handed over as null data with size 0.
    e->data = st.payload.empty() ? nullptr : st.payload.data();
    e->size = static_cast<uint32_t>(st.payload.size());
    ++s.next;
    return true;
  }
  static void dispose(void*) {}
};

// live rises on each allocation and falls on each release. The loop below requires it to be back
// at zero after every event.
struct counting_allocator {
  long live = 0;
  static void* allocate(void* self, size_t n) {
    ++static_cast<counting_allocator*>(self)->live;
    return std::malloc(n);
  }
  static void release(void* self, void* block) {
    --static_cast<counting_allocator*>(self)->live;
    std::free(block);
  }
};

// Formats into a local buffer so the arguments are consumed according to the format, then drops
// the text.
void discard(void*, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
}

void quiet(void*, const sv_log_message*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const sv_logger logger{nullptr, &quiet, nullptr};
  // A logger that ignores every message is installed on each run.
  sv_set_logger(&logger);

  input in(data, size);
  // A deque keeps element addresses on emplace_back, so the c_str pointers stored in steps stay
  // valid.
  std::deque<std::string> names;  // stable addresses for the whole walk
  script s;
  while (!in.empty()) {
    const uint8_t op = in.u8();
    // op % 4 selects the step kind: 0 assigns a name, 1 and 2 add an event, 3 registers the
    // catalogue.
    switch (op % 4) {
      case 0: {
        const uint8_t pick = in.u8();
        const char* name = nullptr;
        // pick below 200 chooses a listed name, 200 to 249 takes up to 47 raw bytes as the name,
        // and 250 to 255 leaves the name null.
        if (pick < 200) {
          name = kKnownNames[pick % std::size(kKnownNames)];
        } else if (pick < 250) {
          const auto raw = in.bytes(in.u8() % 48);
          names.emplace_back(raw.begin(), raw.end());
          name = names.back().c_str();
        }  // else: a null name
        s.steps.push_back({step::assign, in.u16(), name, {}});
        break;
      }
      case 1:
      case 2: {
        const uint32_t id = in.u16();
        // The event id comes first, then a payload of up to 255 bytes.
        s.steps.push_back({step::event, id, nullptr, in.bytes(in.u8())});
        break;
      }
      default:
        s.steps.push_back({step::register_catalogue, 0, nullptr, {}});
    }
  }

  const sv_buffer_source source{&s, &script::has_more, &script::read_id_assignment,
                                &script::read_event, &script::dispose};
  sv_iterator_interface it;
  sv_buffer_iterator_create(&source, &it);
  // Set only after creation, because has_more registers into this iterator.
  s.iterator = it.object;

  counting_allocator counter;
  const sv_event_allocator allocator{&counter, &counting_allocator::allocate,
                                     &counting_allocator::release};
  const sv_event_printer printer{nullptr, &discard};
  while (it.advance(it.object)) {
    const sv_event_descriptor* d = it.event_descriptor(it.object);
    const char* name = it.event_name(it.object);
    (void)it.event_timestamp(it.object);
    if (d == nullptr) continue;
    // Aborts unless the event's name is the very pointer stored in its descriptor and a lookup
    // under that name finds a binding.
    if (name != d->name || it.find_descriptor(it.object, d->name) == nullptr) std::abort();
    void* record = d->decode(it.object, &allocator);
    if (record != nullptr) d->print(record, &printer);
    // Release runs even when decode returned null, relying on release of null being a no-op.
    d->release(record, &allocator);
    if (counter.live != 0) std::abort();
  }
  it.destroy(it.object);
  return 0;
}
