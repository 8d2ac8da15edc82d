#include "tools/support/output.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "tools/support/json_text.hpp"

namespace svt {

namespace {

std::string display(const std::string& path) {
  std::string out;
  append_display_safe(out, path);
  return out;
}

std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string file_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

mode_t creation_mode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// Temporary output files, as the signal handler finds them. A slot is armed
// only once its path is complete and disarmed before the file is renamed or
// removed; both happen on one thread with the signals held, and the handler
// runs only on the thread that installed it, so it never sees a slot change
// under it.
struct temp_slot {
  volatile std::sig_atomic_t armed = 0;
  pid_t owner = 0;  // a forked worker inherits the table but not the files
  char path[PATH_MAX] = {};
};
constexpr int kTempSlots = 32;
temp_slot g_temp_slots[kTempSlots];

constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ};
pthread_t g_handler_thread;
std::atomic<bool> g_handler_installed{false};

sigset_t interrupt_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int s : kInterruptSignals) sigaddset(&set, s);
  return set;
}

// Holds the interrupt signals on this thread for its lifetime: a signal that
// comes meanwhile is delivered when it ends, after the table is consistent.
class signals_held {
 public:
  signals_held() {
    const sigset_t set = interrupt_set();
    ::pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~signals_held() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  signals_held(const signals_held&) = delete;
  signals_held& operator=(const signals_held&) = delete;

 private:
  sigset_t old_;
};

// The slot now listing `path`, or -1 when the table is full or the path too
// long (the file is then only removed by the usual paths). Signals held.
int arm_temp_slot(const std::string& path) {
  if (path.size() >= PATH_MAX) return -1;
  for (int i = 0; i < kTempSlots; ++i) {
    temp_slot& slot = g_temp_slots[i];
    if (slot.armed) continue;
    std::memcpy(slot.path, path.c_str(), path.size() + 1);
    slot.owner = ::getpid();
    std::atomic_signal_fence(std::memory_order_release);
    slot.armed = 1;
    return i;
  }
  return -1;
}

void disarm_temp_slot(int& index) {
  if (index >= 0) g_temp_slots[index].armed = 0;
  std::atomic_signal_fence(std::memory_order_release);
  index = -1;
}

extern "C" void on_interrupt_signal(int signal) {
  if (!::pthread_equal(::pthread_self(), g_handler_thread)) {
    // The table is the installing thread's to change: do the work there.
    ::pthread_kill(g_handler_thread, signal);
    return;
  }
  const pid_t self = ::getpid();
  for (temp_slot& slot : g_temp_slots) {
    if (slot.armed && slot.owner == self) ::unlink(slot.path);
  }
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);  // not reached: the default action of these signals ends the process
}

}  // namespace

void remove_temporary_outputs_on_signals() {
  if (g_handler_installed.exchange(true)) return;
  g_handler_thread = ::pthread_self();
  for (const int signal : kInterruptSignals) {
    struct sigaction old {};
    if (::sigaction(signal, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = &on_interrupt_signal;
    action.sa_mask = interrupt_set();  // one handler at a time
    action.sa_flags = SA_RESTART;
    ::sigaction(signal, &action, nullptr);
  }
}

output::~output() {
  if (finished_) return;
  if (!failed_ && std::uncaught_exceptions() <= uncaught_at_open_) {
    std::string ignored;
    commit(ignored);
  } else {
    abandon();
  }
}

bool output::open(const std::string& path, std::string& error) {
  uncaught_at_open_ = std::uncaught_exceptions();
  if (path.empty() || path == "-") {
    if (!standard_output_closed()) return true;
    error = "cannot write standard output: it is closed";
    return false;
  }
  path_ = path;
  final_path_ = path;
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) {
      error = "cannot create " + display(path) + ": Is a directory";
      return false;
    }
    // A device, FIFO or socket: there is nothing to replace, write to it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
      error = "cannot open " + display(path) + ": " + std::strerror(errno);
      return false;
    }
    fd_ = fd;
    owned_ = true;
    return true;
  }
  struct stat link {};
  if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    // Replace the link's target, not the link.
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) != nullptr) {
      final_path_ = resolved;
    } else if (!exists) {
      error = "cannot create " + display(path) + ": dangling symbolic link";
      return false;
    }
  }
  // Replacing by rename needs no write permission on the file itself; keep
  // the rule of writing into it, so a write-protected file stays protected.
  if (exists && ::access(final_path_.c_str(), W_OK) != 0) {
    error = "cannot create " + display(path) + ": " + std::strerror(errno);
    return false;
  }
  std::string temp = folder_of(final_path_) + "/." + file_of(final_path_) + ".XXXXXX";
  int fd = -1;
  {
    const signals_held held;  // the file exists only while it is listed
    fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd >= 0) temp_slot_ = arm_temp_slot(temp);
  }
  if (fd < 0) {
    error = "cannot create " + display(path) + ": " + std::strerror(errno);
    return false;
  }
  // The file gets the mode it will keep: the old file's, or a new file's;
  // and the old file's owner and group where that is allowed.
  if (exists && ::fchown(fd, st.st_uid, st.st_gid) != 0) {
    // Not allowed (not the owner, not root): the new file is the writer's.
  }
  ::fchmod(fd, exists ? (st.st_mode & 07777) : creation_mode());
  fd_ = fd;
  owned_ = true;
  temp_path_ = std::move(temp);
  return true;
}

bool output::flush() {
  const bool ok = write(text_.data(), text_.size());
  text_.clear();
  return ok;
}

bool output::write(const char* p, std::size_t left) {
  if (left != 0) ++flushes_;
  while (left > 0 && !failed_) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed_ = true;
      error_number_ = errno;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return !failed_;
}

std::string output::name() const { return path_.empty() ? "standard output" : display(path_); }

std::string output::failure_message() const {
  std::string text = "cannot write " + name();
  if (error_number_ != 0) text += std::string(": ") + std::strerror(error_number_);
  return text;
}

void output::append_hex(const uint8_t* data, std::size_t size) {
  while (size > 0) {
    const std::size_t block = std::min(size, kHexBlock);
    svt::append_hex(text_, data, block);
    data += block;
    size -= block;
    if (size > 0) maybe_flush();
  }
}

bool output::rewind_to_mark() {
  if (flushes_ != mark_flushes_) return false;
  if (mark_ <= text_.size()) text_.resize(mark_);
  return true;
}

bool output::close_descriptor() {
  if (!owned_ || fd_ < 0) return true;
  const int fd = fd_;
  fd_ = -1;
  owned_ = false;
  if (::close(fd) != 0 && errno != EINTR) {
    if (!failed_) {
      failed_ = true;
      error_number_ = errno;
    }
    return false;
  }
  return true;
}

bool output::commit(std::string& error) {
  if (finished_) {
    if (failed_) error = failure_message();
    return !failed_;
  }
  flush();
  close_descriptor();
  if (failed_) {
    error = failure_message();
    abandon();
    return false;
  }
  finished_ = true;
  if (!temp_path_.empty()) {
    const signals_held held;
    if (::rename(temp_path_.c_str(), final_path_.c_str()) != 0) {
      failed_ = true;
      error_number_ = errno;
      error = "cannot create " + name() + ": " + std::strerror(errno);
      ::unlink(temp_path_.c_str());
      disarm_temp_slot(temp_slot_);
      temp_path_.clear();
      return false;
    }
    disarm_temp_slot(temp_slot_);
    temp_path_.clear();
  }
  return true;
}

void output::abandon() {
  if (finished_) return;
  finished_ = true;
  text_.clear();
  if (!temp_path_.empty()) {
    close_descriptor();
    const signals_held held;
    ::unlink(temp_path_.c_str());
    disarm_temp_slot(temp_slot_);
    temp_path_.clear();
    return;
  }
  close_descriptor();
}

bool output::is_terminal() const { return fd_ >= 0 && ::isatty(fd_) != 0; }

namespace {

bool stat_of_output(const std::string& output_path, struct stat& st) {
  if (output_path.empty() || output_path == "-") return ::fstat(1, &st) == 0;
  return ::stat(output_path.c_str(), &st) == 0;
}

bool same(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && !S_ISCHR(a.st_mode);
}

}  // namespace

bool same_file(int input_fd, const std::string& output_path) {
  struct stat in {}, out {};
  if (input_fd < 0 || ::fstat(input_fd, &in) != 0) return false;
  return stat_of_output(output_path, out) && same(in, out);
}

bool same_file(const std::string& input_path, const std::string& output_path) {
  struct stat in {}, out {};
  const bool found = input_path == "-" ? ::fstat(0, &in) == 0 : ::stat(input_path.c_str(), &in) == 0;
  return found && stat_of_output(output_path, out) && same(in, out);
}

namespace {
// Standard output was closed by the caller: what goes there is lost, and a
// command that writes its result there must say so rather than succeed.
bool g_stdout_closed = false;
}  // namespace

bool standard_output_closed() { return g_stdout_closed; }

bool ensure_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (fd == 1) g_stdout_closed = true;
    // open(2) takes the lowest free number, which is this one.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened < 0) return false;
    if (opened != fd) {  // cannot happen while fd is the lowest closed one
      ::close(opened);
      return false;
    }
  }
  return true;
}

}  // namespace svt
