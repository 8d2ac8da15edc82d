/* A minimal host in C: load a trace library with dlopen, bind a few of its
 * exported functions by name, read its clock and log through its default
 * logger. Usage: hello_host [DIRECTORY-OF-LIBRARIES] */
#include <dlfcn.h>
#include <stdio.h>

#include "sv/sv.h"

int main(int argc, char **argv) {
  const char *dir = argc > 1 ? argv[1] : ".";
  char path[4096];
  snprintf(path, sizeof path, "%s/libdovovad-core-trace-consume-buffer.so", dir);

  void *library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    fprintf(stderr, "hello_host: %s\n", dlerror());
    return 2;
  }
  sv_get_timestamp_fn *get_timestamp = (sv_get_timestamp_fn *)dlsym(library, "sv_get_timestamp");
  sv_sleep_ms_fn *sleep_ms = (sv_sleep_ms_fn *)dlsym(library, "sv_sleep_ms");
  sv_get_logger_fn *get_logger = (sv_get_logger_fn *)dlsym(library, "sv_get_logger");
  sv_do_log_fn *do_log = (sv_do_log_fn *)dlsym(library, "sv_do_log");
  if (!get_timestamp || !sleep_ms || !get_logger || !do_log) {
    fprintf(stderr, "hello_host: %s lacks an exported function\n", path);
    return 2;
  }

  for (int i = 0; i < 3; ++i) {
    printf("timestamp %d: %lld ns\n", i, (long long)get_timestamp());
    sleep_ms(10);
  }
  do_log(get_logger(), SV_SEVERITY_ERROR, "hello_host", __FILE__, "main", __LINE__,
         "loaded %s", path);
  dlclose(library);
  return 0;
}
