// Event names interned as the walk interns them, for tests and fuzz targets
// that feed views without a walk.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "tools/host/names.hpp"
#include "tools/walk/walk.hpp"

namespace svt::testing {

// Event names interned by their text, as the walk does: one name_info for
// each text and one for ids never assigned, valid while the book lives.
class name_book {
 public:
  name_info& operator()(const char* name) {
    auto& slot = names_[name == nullptr ? std::string("\0unknown", 8) : std::string(name)];
    if (!slot) {
      slot = std::make_unique<name_info>();
      slot->known = name != nullptr;
      slot->group = name_group(name);
      if (name != nullptr) slot->text = name;
    }
    return *slot;
  }

 private:
  std::unordered_map<std::string, std::unique_ptr<name_info>> names_;
};

}  // namespace svt::testing
