// Whether a text is one JSON document, by an independent parser.
#pragma once

#include <string_view>

namespace svt::fuzz {

bool is_json(std::string_view text);

}  // namespace svt::fuzz
