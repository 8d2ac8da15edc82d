// The module library's catalogue entry point.
#include "events/catalogue.hpp"

extern "C" SV_EXPORT void zizarurar_register_events(void* iterator, const char* type_name) noexcept {
  sv::events::register_catalogue(iterator, type_name, {});
}
