// A trace library loaded the way a host loads it: dlopen, then dlsym of the
// fifteen exported names into typed function pointers.
#pragma once

#include <dlfcn.h>

#include <stdexcept>
#include <string>

#include "sv/sv.h"

namespace sv::test {

class loaded_library {
 public:
  explicit loaded_library(const char* path, int flags = RTLD_NOW | RTLD_LOCAL)
      : handle_(dlopen(path, flags)) {
    if (handle_ == nullptr) throw std::runtime_error(std::string("dlopen: ") + dlerror());
#define SV_BIND(name)                                                       \
  name = reinterpret_cast<name##_fn*>(dlsym(handle_, #name));               \
  if (name == nullptr) throw std::runtime_error("missing export: " #name);
    SV_EXPORTED_FUNCTIONS(SV_BIND)
#undef SV_BIND
  }
  ~loaded_library() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  loaded_library(const loaded_library&) = delete;
  loaded_library& operator=(const loaded_library&) = delete;

#define SV_MEMBER(name) name##_fn* name = nullptr;
  SV_EXPORTED_FUNCTIONS(SV_MEMBER)
#undef SV_MEMBER

 private:
  void* handle_;
};

}  // namespace sv::test
