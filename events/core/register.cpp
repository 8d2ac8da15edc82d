// The core library's catalogue entry point.
#include "events/catalogue.hpp"
#include "events/core/pipeline.hpp"
#include "events/core/sockets.hpp"
#include "events/core/stream_controller.hpp"

extern "C" SV_EXPORT void zizarurar_register_events(void* iterator, const char* type_name) noexcept {
  using namespace sv::events::core;
  // A null type name is not "buffer" either: register nothing rather than
  // hand it to the comparison, which would read through it.
  if (type_name == nullptr) return;
  sv::events::register_catalogue(iterator, type_name,
                                 {pipeline_events, stream_controller_events, socket_events});
}
