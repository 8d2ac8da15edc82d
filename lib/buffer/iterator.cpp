/*
 * Implements the buffer iterator on top of a host's source callbacks. sv_buffer_iterator_create
 * copies the source, makes an empty name registry and two id tables, and fills the interface
 * record with the functions below. Each advance consumes id assignments, binding an id to a name
 * and to the descriptor registered under that name at that moment, until the source yields an
 * event. The accessors then report that event until the next advance. Registration and id binding
 * both change the iterator's tables, and destroy hands the source back to its dispose before
 * freeing everything else.
 */
#include "lib/buffer/iterator.hpp"

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "lib/common/alloc.hpp"
#include "lib/id_map/id_map.hpp"
#include "lib/log/log.hpp"

namespace sv {
namespace {

constexpr const char* kTag = "buffer_iterator";
constexpr const char* kTypeName = "buffer";

// Lines that hosts see in the iterator's messages; part of the logged record.
constexpr int32_t kRegisteredAgainLine = 70;
constexpr int32_t kUnknownIdLine = 129;
constexpr int32_t kAssignedAgainLine = 141;

// Logs through the logger captured when the iterator was created, not the library's current one.
#define SV_ITERATOR_ERROR(it, function, line, ...) \
  ::sv::log::log((it)->logger, SV_SEVERITY_ERROR, kTag, __FILE__, function, line, __VA_ARGS__)

// Gives the same name for every object, including a null one.
const char* type_name(void*) noexcept { return kTypeName; }

// radix_tree_find signals an absent key with its marker, not with null; this maps the marker to
// null. Registration never stores a null descriptor, so null here only means "not registered".
const sv_event_descriptor* lookup(const radix_tree* registry, const char* name) noexcept {
  void* found = radix_tree_find(registry, name, std::strlen(name));
  return found == radix_tree_not_found ? nullptr : static_cast<const sv_event_descriptor*>(found);
}

// A null object returns null without a message, because a null object has no logger to write to.
const sv_event_descriptor* find_descriptor(void* object, const char* name) noexcept {
  buffer_iterator* it = as_iterator(object);
  if (it == nullptr) return nullptr;
  if (name == nullptr) {
    SV_ITERATOR_ERROR(it, "find_descriptor", __LINE__, "find_descriptor called with a null name");
    return nullptr;
  }
  return lookup(it->registry, name);
}

// Runs before each read, so an attempt that consumes only an id assignment leaves the accessors
// and the raw payload at null and 0.
void clear_current(buffer_iterator* it) noexcept {
  it->current_data = nullptr;
  it->current_size = 0;
  it->current_descriptor = nullptr;
  it->current_name = nullptr;
  it->current_timestamp = 0;
}

void bind(buffer_iterator* it, const sv_id_assignment& entry) noexcept {
  if (entry.name == nullptr) {
    SV_ITERATOR_ERROR(it, "buffer_advance", __LINE__,
                      "got event id %u with a null name; the assignment is dropped", entry.id);
    return;
  }
  const char* previous_name =
      static_cast<const char*>(id_map::get_pointer(&it->names_by_id, entry.id));
  // A repeated assignment is reported but still goes ahead: the new name and descriptor overwrite
  // the old ones.
  if (previous_name != nullptr) {
    SV_ITERATOR_ERROR(it, "buffer_advance", kAssignedAgainLine,
                      "got event id %u for the '%s' event, but the id was already assigned to '%s'",
                      entry.id, entry.name, previous_name);
  }
  // Make room in both tables before storing anything, so that a table that
  // cannot grow leaves the id's earlier binding whole.
  void* name_slot = id_map::write(&it->names_by_id, entry.id);
  // Worked example: with capacity 64, id 200 is past twice the capacity (128), so each table grows
  // to 201 entries. If the descriptor table cannot grow, the names table has grown but holds
  // nothing new.
  void* descriptor_slot = name_slot ? id_map::write(&it->descriptors_by_id, entry.id) : nullptr;
  if (descriptor_slot == nullptr) {
    SV_ITERATOR_ERROR(it, "buffer_advance", __LINE__,
                      "cannot bind event id %u to '%s': the id table cannot grow that far; "
                      "the assignment is dropped",
                      entry.id, entry.name);
    return;
  }
  // The descriptor is resolved once, here. If the name is not registered yet, the id keeps a null
  // descriptor, and a later registration does not reach it.
  const sv_event_descriptor* descriptor = lookup(it->registry, entry.name);
  // The slots are untyped bytes of pointer size, so the pointers are copied in with memcpy.
  std::memcpy(name_slot, &entry.name, sizeof entry.name);
  std::memcpy(descriptor_slot, &descriptor, sizeof descriptor);
}

// The interface's `advance`.
bool buffer_advance(void* object) noexcept {
  buffer_iterator* it = as_iterator(object);
  if (it == nullptr) return false;
  const sv_buffer_source& source = it->source;
  // Each pass either yields an event or consumes at most one id assignment. The loop ends only
  // when has_more reports false.
  while (source.has_more(source.user_data)) {
    clear_current(it);

    sv_event_entry event{};
    if (source.read_event(source.user_data, &event)) {
      it->current_data = event.data;
      it->current_size = event.size;
      it->current_timestamp = event.timestamp;
      // An id that is unbound or past the table's capacity gives a null descriptor.
      it->current_descriptor = static_cast<const sv_event_descriptor*>(
          id_map::get_pointer(&it->descriptors_by_id, event.id));
      // A registered descriptor's name takes precedence. Otherwise the name recorded when the id
      // was assigned is used.
      it->current_name =
          it->current_descriptor != nullptr
              ? it->current_descriptor->name
              : static_cast<const char*>(id_map::get_pointer(&it->names_by_id, event.id));
      // An unknown id is logged, but the event is still delivered, with a null name and
      // descriptor.
      if (it->current_name == nullptr) {
        SV_ITERATOR_ERROR(it, "buffer_advance", kUnknownIdLine,
                          "got data for an event with an unknown id: %u", event.id);
      }
      return true;
    }

    sv_id_assignment assignment{};
    if (source.read_id_assignment(source.user_data, &assignment)) bind(it, assignment);
  }
  return false;
}

// Each accessor returns null or 0 for a null object. The values stay valid only until the next
// advance.
const char* event_name(void* object) noexcept {
  buffer_iterator* it = as_iterator(object);
  return it != nullptr ? it->current_name : nullptr;
}

uint64_t event_timestamp(void* object) noexcept {
  buffer_iterator* it = as_iterator(object);
  return it != nullptr ? it->current_timestamp : 0;
}

const sv_event_descriptor* event_descriptor(void* object) noexcept {
  buffer_iterator* it = as_iterator(object);
  return it != nullptr ? it->current_descriptor : nullptr;
}

// Frees what the object owns, in the order parts were made: registry, then the
// two id tables, then the object. Safe on a partly built object.
void free_parts(buffer_iterator* it) noexcept {
  // On a partly built object the maps are still zeroed, so cleanup releases a null block.
  // radix_tree_free accepts a null tree.
  radix_tree_free(it->registry);
  id_map::cleanup(&it->descriptors_by_id);
  id_map::cleanup(&it->names_by_id);
  mem::release(it);
}

// The source is disposed before the tables are freed. The tables hold names borrowed from the
// source, but freeing them never reads those names.
void destroy(void* object) noexcept {
  buffer_iterator* it = as_iterator(object);
  if (it == nullptr) return;
  it->source.dispose(it->source.user_data);
  free_parts(it);
}

// All or nothing: a complete iterator, or null with an error logged and no
// part left allocated. The source of an iterator that never existed stays the
// host's (its dispose is not called).
buffer_iterator* make_iterator(const sv_buffer_source* source, const sv_logger* logger) noexcept {
  // All four callbacks are required. A null source is rejected in the same way.
  if (source == nullptr || source->has_more == nullptr || source->read_id_assignment == nullptr ||
      source->read_event == nullptr || source->dispose == nullptr) {
    log::log(logger, SV_SEVERITY_ERROR, kTag, __FILE__, "sv_buffer_iterator_create", __LINE__,
             "cannot create a buffer iterator: the buffer source lacks a callback");
    return nullptr;
  }
  // Zeroed memory lets free_parts run on any prefix of the construction that follows.
  auto* it = static_cast<buffer_iterator*>(mem::allocate_zeroed(1, sizeof(buffer_iterator)));
  if (it != nullptr) {
    it->source = *source;
    it->logger = logger;
    it->registry = radix_tree_new();
    // Short-circuit order: a failed step skips the later ones, and their fields stay zero.
    if (it->registry != nullptr &&
        id_map::init(&it->descriptors_by_id, sizeof(void*), kInitialIdCapacity) &&
        id_map::init(&it->names_by_id, sizeof(void*), kInitialIdCapacity)) {
      return it;
    }
    free_parts(it);
  }
  // Reached both when the object itself cannot be allocated and after a part has failed and been
  // freed.
  log::log(logger, SV_SEVERITY_ERROR, kTag, __FILE__, "sv_buffer_iterator_create", __LINE__,
           "cannot create a buffer iterator: out of memory");
  return nullptr;
}

}  // namespace

void register_event(void* object, const sv_event_descriptor* descriptor) noexcept {
  buffer_iterator* it = as_iterator(object);
  if (it == nullptr) return;
  if (descriptor == nullptr || descriptor->name == nullptr) {
    SV_ITERATOR_ERROR(it, "sv_buffer_iterator_register_event", __LINE__,
                      "attempting to register an event descriptor %p without a name",
                      static_cast<const void*>(descriptor));
    return;
  }
  void* previous = nullptr;
  // The key is the name without its terminator. The descriptor is stored borrowed, and the cast
  // only drops const for the tree's value type.
  const int added = radix_tree_insert(it->registry, descriptor->name, std::strlen(descriptor->name),
                                      const_cast<sv_event_descriptor*>(descriptor), &previous);
  // The insert returns 0 both when it replaces an existing key (errno cleared) and when it runs
  // out of memory (ENOMEM), so errno tells the two apart.
  if (added == 0 && errno == ENOMEM) {
    SV_ITERATOR_ERROR(it, "sv_buffer_iterator_register_event", __LINE__,
                      "cannot register event '%s': out of memory", descriptor->name);
    return;
  }
  // previous is set only when the name was already registered. The new descriptor has replaced it,
  // but ids bound earlier keep the old one.
  if (previous != nullptr) {
    SV_ITERATOR_ERROR(it, "sv_buffer_iterator_register_event", kRegisteredAgainLine,
                      "attempting to register event '%s' with data %p, previously registered with %p",
                      descriptor->name, static_cast<const void*>(descriptor), previous);
  }
}

}  // namespace sv

extern "C" {

SV_EXPORT void sv_buffer_iterator_create(const sv_buffer_source* source,
                                         sv_iterator_interface* out) noexcept {
  // Captured once; an iterator keeps this logger even if the library logger is changed later.
  const sv_logger* logger = sv::log::current();
  // With no record to fill, nothing is created and the source is not touched.
  if (out == nullptr) {
    sv::log::log(logger, SV_SEVERITY_ERROR, sv::kTag, __FILE__, "sv_buffer_iterator_create",
                 __LINE__, "cannot create a buffer iterator without an interface record to fill");
    return;
  }
  // A null object is what every operation treats as an empty, exhausted iterator.
  *out = sv_iterator_interface{sv::make_iterator(source, logger), &sv::type_name,
                               &sv::find_descriptor,               &sv::buffer_advance,
                               &sv::event_name,                    &sv::event_timestamp,
                               &sv::event_descriptor,              &sv::destroy};
}

SV_EXPORT void sv_buffer_iterator_register_event(void* iterator,
                                                 const sv_event_descriptor* descriptor) noexcept {
  sv::register_event(iterator, descriptor);
}

SV_EXPORT void sv_buffer_iterator_get_raw_data(void* iterator, const void** data,
                                               uint32_t* size) noexcept {
  const uint8_t* bytes;
  uint32_t length;
  // Handles a null iterator by giving null and 0. The host may pass null for either output it does
  // not want.
  sv::current_payload(iterator, &bytes, &length);
  if (data != nullptr) *data = bytes;
  if (size != nullptr) *size = length;
}

}  // extern "C"

// These pin the layouts the host compiles against. For example, the interface record's destroy
// must be its eighth pointer-sized field, matching the eighth value in the create initializer.
static_assert(offsetof(sv_iterator_interface, destroy) == 7 * sizeof(void*));
static_assert(offsetof(sv_buffer_source, dispose) == 4 * sizeof(void*));
static_assert(offsetof(sv_event_descriptor, print) == 3 * sizeof(void*));
