// The core library's catalogue entry point.
#include "events/catalogue.hpp"
#include "events/core/pipeline.hpp"
#include "events/core/sockets.hpp"
#include "events/core/stream_controller.hpp"

// C entry point: registers the pipeline, then stream controller, then socket descriptors into the
// iterator, in that order, and nothing unless type_name is "buffer".
extern "C" SV_EXPORT void zizarurar_register_events(void* iterator, const char* type_name) noexcept {
  using namespace sv::events::core;
  sv::events::register_catalogue(iterator, type_name,
                                 {pipeline_events, stream_controller_events, socket_events});
}
