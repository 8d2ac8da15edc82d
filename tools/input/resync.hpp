// Finding where a damaged binary trace can be read again (--keep-going).
//
// After an entry that does not decode, the reader looks at every later
// offset in turn for one from which the entries decode consistently:
//   - kResumeEntries entries in a row decode (kind, id within the limit,
//     assignments with a sound NUL-terminated name, sizes within the input),
//     or fewer that end exactly at the end of the input;
//   - they all lie within kResumeSpan bytes of the candidate offset;
//   - no event's timestamp is more than kResumeBackwardTicks earlier than the
//     event before it (the last good one before the damage, then the chain's).
// The search goes on to the end of the input; bytes from the faulty entry up
// to the resume offset form one skipped stretch. docs/trace-format.md states
// the rule for readers of the files; docs/performance.md has the measured
// false resumes.
//
// Invariants: the check reads only the `avail` bytes it is given, and asks
//             for more (`need`) only while fewer than kResumeSpan are at hand
//             and the input has not ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace svt {

inline constexpr unsigned kResumeEntries = 4;
inline constexpr std::size_t kResumeSpan = 64 << 10;
inline constexpr uint64_t kResumeBackwardTicks = 1'000'000'000;  // 1 s of nanosecond ticks

// What a resumed reading must agree with: the last event read before the damage.
struct resume_context {
  bool seen_event = false;
  uint64_t last_timestamp = 0;
};

enum class resume_verdict { resume, no, need };

// Whether the entries at `p` (file offset `at`) make a resume. `avail` bytes
// are at hand; `left` bytes remain to the end of the input (UINT64_MAX while
// a stream has not ended). `need`: the check cannot be decided with fewer
// than kResumeSpan bytes at hand before the input's end.
// `entries`: how many make a resume (other values than kResumeEntries are
// for measuring the rule).
resume_verdict check_resume(const uint8_t* p, uint64_t avail, uint64_t left, uint64_t at,
                            const resume_context& context, unsigned entries = kResumeEntries);

// An event whose size field was damaged upward claims the entries after it
// as its payload: the library reads the record from the first bytes and
// ignores the rest, so nothing would tell that the entries were lost. The
// reader looks inside a payload that is at least kSwallowFloor bytes and
// more than twice any earlier payload of its id (this system's records are
// small and of a few sizes per id, so a trace looks at each id a few times
// at most, and all the looks together read each payload byte at most once)
// for a start that check_resume accepts within the payload's own bytes.
inline constexpr uint32_t kSwallowFloor = 256;

// Where in `payload` (of `size` bytes, at file offset `at`) a run of
// kResumeEntries whole entries starts that agrees with `context`, the last
// event before it; none when there is no such run in the payload's first
// kResumeSpan bytes. Decided by the payload's bytes alone.
std::optional<uint64_t> swallowed_entries(const uint8_t* payload, uint32_t size, uint64_t at,
                                          const resume_context& context);

// One stretch of input that was skipped: [begin, end) and why its first
// entry could not be read.
struct skipped_stretch {
  uint64_t begin = 0, end = 0;
  std::string reason;
};

// "FILE: bytes A–B skipped: REASON" (B is the last skipped byte), display-safe
// as describe()'s lines.
std::string describe_skip(const std::string& path, const skipped_stretch& stretch);

}  // namespace svt
