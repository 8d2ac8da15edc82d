// Where a command's output goes: standard output, a device, or a file that
// only appears whole.
//
// A regular file (existing or new) is written as a temporary file
// ".NAME.XXXXXX" in the same folder and renamed onto NAME by commit(), so a
// failed or abandoned run leaves NAME as it was and no temporary file behind;
// a symbolic link NAME is followed and its target replaced. Standard output
// ("-") and other existing files (terminals, /dev/null, FIFOs) are written
// directly.
//
// The first failed write ends all writing: failed() turns true (a cheap
// flag the caller polls to stop its work), later text is discarded, and
// failure_message() gives the one line to report.
//
// A temporary file is also listed in a process-wide table for as long as it
// exists, so that a run ended by a signal removes it (see
// remove_temporary_outputs_on_signals()).
//
// Owns:       the descriptor and the temporary file it created (never stdout).
// Invariants: text() stays below about kFlushSize plus one appended piece,
//             and append_hex() adds at most kHexBlock bytes of digits at a
//             time, so memory is bounded whatever the payload.
// Threads:    one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace svt {

class output {
 public:
  output() = default;
  // Commits when nothing failed and no exception is unwinding through the
  // owner, abandons otherwise: a command that returns normally keeps what it
  // wrote, one that is left by an exception leaves nothing.
  ~output();
  output(const output&) = delete;
  output& operator=(const output&) = delete;

  // "-" or empty: standard output. False with `error` set when it cannot be
  // opened (nothing is created then).
  bool open(const std::string& path, std::string& error);

  // The pending text; append to it, then call maybe_flush().
  std::string& text() { return text_; }
  // Flushes a full block; false once any write has failed, so callers stop.
  bool maybe_flush() { return text_.size() < kFlushSize ? !failed_ : flush(); }
  // Writes everything pending; false if any write so far failed.
  bool flush();
  // Writes `size` bytes as they stand, after nothing else is pending (call
  // flush() first when text() holds some): for callers that fill blocks of
  // their own. False if any write so far failed.
  bool write(const char* data, std::size_t size);
  bool failed() const { return failed_; }
  // "cannot write FILE: reason" (or "standard output") for the first failure.
  std::string failure_message() const;

  // Appends `size` bytes as hex digits, in blocks that are written as they
  // fill, so a payload of any size costs no more than one block of memory.
  void append_hex(const uint8_t* data, std::size_t size);

  // Remembers where the next record starts, so that a record that cannot be
  // finished (no memory to decode it) can be taken back.
  void mark() {
    mark_ = text_.size();
    mark_flushes_ = flushes_;
  }
  // Drops the text appended since mark(); false when part of it has already
  // been written (only append_hex of a large payload writes mid-record).
  bool rewind_to_mark();

  // Flushes and puts the output in place: renames the temporary file onto
  // its name. False with `error` set when that fails, and the temporary file
  // is removed. Standard output is only flushed.
  bool commit(std::string& error);
  // Leaves the destination as it was: a temporary file is removed. Text
  // already written to standard output or a device stays written.
  void abandon();

  bool is_terminal() const;
  // The descriptor written to (1 for standard output), -1 when closed.
  int descriptor() const { return fd_; }
  // What messages call the destination: the path, or "standard output".
  std::string name() const;

  static constexpr std::size_t kFlushSize = 1 << 18;
  static constexpr std::size_t kHexBlock = 1 << 15;  // payload bytes per block

 private:
  bool close_descriptor();

  int fd_ = 1;
  bool owned_ = false;
  bool failed_ = false;
  bool finished_ = false;
  int error_number_ = 0;
  int uncaught_at_open_ = 0;
  std::string path_;       // as given ("" for standard output)
  std::string final_path_; // where commit() renames to (symbolic links followed)
  std::string temp_path_;  // the temporary file, empty when writing directly
  int temp_slot_ = -1;     // its entry in the table the signal handler removes
  std::string text_;
  std::size_t mark_ = 0;
  uint64_t mark_flushes_ = 0, flushes_ = 0;
};

// True when `output_path` names the same file as the input: the same device
// and inode, through any links, and not a character device (two uses of
// /dev/null are no conflict). "-" or "" as output means standard output; "-"
// as input path means standard input. A path that does not exist is no
// conflict. Writing a trace's output onto the trace would destroy it while it
// is read; commands refuse it.
bool same_file(int input_fd, const std::string& output_path);
bool same_file(const std::string& input_path, const std::string& output_path);

// Opens /dev/null on any of the descriptors 0, 1 and 2 that is closed, so
// that a file the process opens later never becomes its stdin, stdout or
// stderr (with stderr closed, messages would otherwise land in the output).
// Call first thing in main. False when one could not be opened.
bool ensure_standard_descriptors();
// True when ensure_standard_descriptors() found standard output closed: an
// output to "-" then fails to open instead of writing into /dev/null.
bool standard_output_closed();

// The signals that end a run early: SIGINT, SIGTERM, SIGHUP, and SIGPIPE and
// SIGXFSZ (a closed pipe on standard error or standard output, a file size
// limit). Once installed, each removes every temporary output file this
// process has open, then ends the process by the same signal with its default
// action, so a shell sees status 128 + N and a file output stays as it was.
// A signal the process inherited as ignored (nohup, a background job) stays
// ignored. Install once, first thing in main, before any thread starts; the
// handler forwards a signal that lands on another thread to the installing
// one and does its work there (unlink() and re-raising only).
void remove_temporary_outputs_on_signals();

}  // namespace svt
