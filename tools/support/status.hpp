// What a run of svtrace ends with: its exit codes, and the one error every
// layer may raise for a mistake the user can mend by changing the command.
#pragma once

#include <string>

namespace svt {

enum exit_code : int {
  kOk = 0,
  kUsage = 1,          // usage or environment: bad options, no library, unwritable output
  kBadInput = 2,       // the trace is faulty
  kDecodeFailures = 3, // --strict: some events did not decode
  kRegression = 4      // --fail-on-regression: a comparison of two traces marked something worse
};

// The code of a run that walked traces apart (diff): the gravest of two,
// a usage error before bad input before undecoded events.
constexpr int worse_exit_code(int a, int b) {
  for (const int code : {int{kUsage}, int{kBadInput}, int{kDecodeFailures}})
    if (a == code || b == code) return code;
  return kOk;
}

// A mistake in what the user asked for (an option, an empty time window, a
// --where expression); reported with a pointer to the command's help.
struct usage_error {
  std::string message;
};

}  // namespace svt
