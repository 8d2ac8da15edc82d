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
#include <unordered_map>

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
// ignores the rest, so nothing would tell that the entries were lost. A
// reader of the binary form looks inside a payload of kSwallowFloor bytes
// or more that is over twice any earlier payload of its id that held none
// (this system's records are small, of a few sizes per id: a trace is
// looked into a few times per id, and the looks together read no payload
// byte twice) for a start that check_resume accepts within the payload's
// own bytes and first kResumeSpan of them. Such an event is the fault.
inline constexpr uint32_t kSwallowFloor = 256;

class grown_sizes {
 public:
  // For an event of `id` whose `size`-byte payload lies at file offset `at`:
  // the file offset where the entries it took start, or none. `last`: the
  // event read before it.
  std::optional<uint64_t> entries_inside(uint32_t id, const uint8_t* payload, uint32_t size,
                                         uint64_t at, const resume_context& last);
  // The fault's message.
  static std::string message(uint32_t id, uint32_t size, uint64_t entries_at);

 private:
  // By id: the largest payload of kSwallowFloor bytes or more that held no
  // entries. Few ids have one.
  std::unordered_map<uint32_t, uint32_t> largest_;
};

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
