// Built without the fuzzer's coverage (tests/fuzz/CMakeLists.txt): the
// parser is the yardstick, not the code under test. Its branches as
// coverage would cost every input the time of instrumented parsing and
// steer the fuzzer towards inputs that vary the exports' JSON rather than
// the paths through svtrace.
#include "tests/fuzz/json_yardstick.hpp"

#include <nlohmann/json.hpp>

namespace svt::fuzz {

bool is_json(std::string_view text) { return nlohmann::json::accept(text); }

}  // namespace svt::fuzz
