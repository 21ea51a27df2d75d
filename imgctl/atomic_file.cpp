#include "imgctl/atomic_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string>

namespace globespin::imgctl {
namespace {

// The temporary file being written, for RemovePendingTemporaryFile. It is
// only changed while the termination signals are blocked, so a handler sees
// either no name or the name of a file that exists.
char g_pending[4096];
volatile sig_atomic_t g_pending_set = 0;

// Blocks the signals that end a run for the lifetime of the object.
class SignalBlock {
 public:
  SignalBlock() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SignalBlock() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SignalBlock(const SignalBlock&) = delete;
  SignalBlock& operator=(const SignalBlock&) = delete;

 private:
  sigset_t old_;
};

// Owns the temporary file until it is renamed into place.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::string& pattern) {
    if (pattern.size() >= sizeof(g_pending)) return;
    SignalBlock block;
    std::memcpy(g_pending, pattern.c_str(), pattern.size() + 1);
    fd_ = mkostemp(g_pending, O_CLOEXEC);
    if (fd_ >= 0) g_pending_set = 1;
  }
  ~TemporaryFile() {
    if (fd_ >= 0) close(fd_);
    if (g_pending_set) {
      SignalBlock block;
      unlink(g_pending);
      g_pending_set = 0;
    }
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  int fd() const { return fd_; }

  bool Close() {
    const int fd = fd_;
    fd_ = -1;
    return close(fd) == 0;
  }

  bool RenameTo(const char* path) {
    SignalBlock block;
    if (rename(g_pending, path) != 0) return false;
    g_pending_set = 0;
    return true;
  }

 private:
  int fd_ = -1;
};

bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool WriteFileAtomically(const char* path, const uint8_t* data, size_t size) {
  // One write at a time: there is one pending name for signal handlers.
  static std::mutex writing;
  std::lock_guard<std::mutex> lock(writing);

  const std::string target(path);
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : target.substr(0, slash);
  TemporaryFile tmp(dir + "/.globespin-XXXXXX");
  if (tmp.fd() < 0) return false;

  const mode_t mask = umask(0);
  umask(mask);
  return fchmod(tmp.fd(), 0666 & ~mask) == 0 &&
         WriteAll(tmp.fd(), data, size) && fsync(tmp.fd()) == 0 &&
         tmp.Close() && tmp.RenameTo(path);
}

void RemovePendingTemporaryFile() {
  if (g_pending_set) {
    unlink(g_pending);
    g_pending_set = 0;
  }
}

namespace {
void RemoveAndDie(int signal) {
  RemovePendingTemporaryFile();
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}
}  // namespace

void RemoveTemporaryFileOnSignals() {
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) std::signal(s, RemoveAndDie);
  std::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace globespin::imgctl
