/* A complete host in plain C: load the core trace library with dlopen, walk a
 * small trace held in memory, and print every event as
 *   TIMESTAMP NAME JSON
 * Usage: minimal_host [DIRECTORY-OF-LIBRARIES]
 *
 * The calling sequence is the one every host follows: create an iterator over
 * a buffer source, register the catalogue under the iterator's type name,
 * advance until false, decode/print/release each event that has a descriptor,
 * destroy. */
#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "sv/sv.h"

/* ---- A buffer source over a fixed list of entries ---- */

typedef struct entry {
  int is_event;
  uint32_t id;
  const char *name;          /* assignments */
  uint64_t timestamp;        /* events */
  const unsigned char *data; /* events */
  uint32_t size;
} entry;

static const unsigned char state_changed[] = {1, 0, 0, 0, 2, 0, 0, 0};
static const unsigned char module_payload[] = {0x80, 2, 0, 0, 0, 0, 0, 0, 2};
static const unsigned char too_short[] = {1, 0, 0};

static const entry trace[] = {
    {0, 1, "/stream_controller/state_changed", 0, NULL, 0},
    {0, 2, "/pipeline/undid_acquire_output", 0, NULL, 0},
    {1, 1, NULL, 1000, state_changed, sizeof state_changed},
    {1, 2, NULL, 2000, module_payload, sizeof module_payload},
    {1, 1, NULL, 3000, too_short, sizeof too_short},
};

typedef struct cursor {
  size_t next;
} cursor;

static bool has_more(void *user_data) {
  return ((cursor *)user_data)->next < sizeof trace / sizeof trace[0];
}

static bool read_id_assignment(void *user_data, sv_id_assignment *out) {
  cursor *c = user_data;
  const entry *e = &trace[c->next];
  if (e->is_event) return false;
  out->id = e->id;
  out->name = e->name;
  c->next++;
  return true;
}

static bool read_event(void *user_data, sv_event_entry *out) {
  cursor *c = user_data;
  const entry *e = &trace[c->next];
  if (!e->is_event) return false;
  out->id = e->id;
  out->timestamp = e->timestamp;
  out->data = e->data;
  out->size = e->size;
  c->next++;
  return true;
}

static void dispose(void *user_data) { (void)user_data; }

/* ---- Host records for decode and print ---- */

static void *allocate(void *user_data, size_t size) {
  (void)user_data;
  return malloc(size);
}

static void release_block(void *user_data, void *block) {
  (void)user_data;
  free(block);
}

static void write_stdout(void *user_data, const char *format, ...) {
  va_list args;
  (void)user_data;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
}

static void log_to_stderr(void *user_data, const sv_log_message *m) {
  (void)user_data;
  fprintf(stderr, "minimal_host: %s [%s] %s\n", m->severity == SV_SEVERITY_ERROR ? "error" : "note",
          m->tag, m->message);
}

int main(int argc, char **argv) {
  const char *dir = argc > 1 ? argv[1] : ".";
  char path[4096];
  snprintf(path, sizeof path, "%s/libdovovad-core-trace-consume-buffer.so", dir);

  void *library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    fprintf(stderr, "minimal_host: %s\n", dlerror());
    return 1;
  }
  sv_set_logger_fn *set_logger = (sv_set_logger_fn *)dlsym(library, "sv_set_logger");
  sv_buffer_iterator_create_fn *create =
      (sv_buffer_iterator_create_fn *)dlsym(library, "sv_buffer_iterator_create");
  zizarurar_register_events_fn *register_events =
      (zizarurar_register_events_fn *)dlsym(library, "zizarurar_register_events");
  if (set_logger == NULL || create == NULL || register_events == NULL) {
    fprintf(stderr, "minimal_host: %s lacks an exported function\n", path);
    dlclose(library);
    return 1;
  }

  /* The logger is captured by each iterator at creation: install it first. */
  static const sv_logger logger = {NULL, log_to_stderr, NULL};
  set_logger(&logger);

  cursor position = {0};
  const sv_buffer_source source = {&position, has_more, read_id_assignment, read_event, dispose};
  sv_iterator_interface it;
  create(&source, &it);
  register_events(it.object, it.type_name(it.object));

  const sv_event_allocator allocator = {NULL, allocate, release_block};
  const sv_event_printer printer = {NULL, write_stdout};
  while (it.advance(it.object)) {
    const char *name = it.event_name(it.object);
    const sv_event_descriptor *descriptor = it.event_descriptor(it.object);
    printf("%llu %s ", (unsigned long long)it.event_timestamp(it.object), name ? name : "?");
    void *record = descriptor ? descriptor->decode(it.object, &allocator) : NULL;
    if (record != NULL) {
      descriptor->print(record, &printer);
      descriptor->release(record, &allocator);
    } else {
      printf("(not decoded)");
    }
    printf("\n");
  }
  it.destroy(it.object);
  set_logger(NULL);
  dlclose(library);
  return 0;
}
