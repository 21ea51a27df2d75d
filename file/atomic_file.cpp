#include "file/atomic_file.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <random>
#include <string>

#include "file/file_system_calls.h"
#include "platform/descriptor.h"

namespace globespin::file {
namespace {

// The name of a temporary file being written, for
// RemovePendingTemporaryFile. It is only changed while the termination
// signals are blocked, so a handler sees either no name or the name of a
// file that exists.
struct PendingName {
  char path[4096];
  volatile sig_atomic_t set = 0;
};

// One name for each write in progress: a batch writes several files at
// once, each flushing its own to disk, and none waits for another's.
constexpr int kPendingNames = 64;
PendingName g_pending[kPendingNames];

// The calls that depend on the file system (tests replace them).
FileSystemCalls g_calls;

// The catchable signals whose default action ends the process, other than
// those of a crash (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP,
// SIGSYS), SIGPIPE (which the program ignores) and SIGXFSZ (made a failed
// write): each removes the temporary file before it ends the process.
sigset_t EndingSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
                SIGXCPU, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSTKFLT}) {
    sigaddset(&set, s);
  }
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) sigaddset(&set, s);
  return set;
}

// Blocks the signals that end a run for the lifetime of the object.
class SignalBlock {
 public:
  SignalBlock() {
    const sigset_t set = EndingSignals();
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SignalBlock() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SignalBlock(const SignalBlock&) = delete;
  SignalBlock& operator=(const SignalBlock&) = delete;

 private:
  sigset_t old_;
};

// The writers giving a file a temporary name, and whether a signal has
// begun to end the process. A writer blocks the termination signals only on
// its own thread, so one may be taken by another thread while it names a
// file; the handler then waits for the count to fall to zero, and no name
// is made once it has begun, so it sees every temporary name there is.
std::atomic<int> g_naming{0};
std::atomic<bool> g_ending{false};
static_assert(std::atomic<int>::is_always_lock_free &&
              std::atomic<bool>::is_always_lock_free);

// Counts the calling thread, whose termination signals are blocked, among
// those naming a file for the lifetime of the object; once the process is
// ending, waits for its end instead.
class Naming {
 public:
  Naming() {
    ++g_naming;
    if (g_ending) {
      --g_naming;
      while (true) pause();
    }
  }
  ~Naming() { --g_naming; }
  Naming(const Naming&) = delete;
  Naming& operator=(const Naming&) = delete;
};

// Holds one of the pending names for a write's lifetime; waits while every
// one is held (more writes at once than kPendingNames).
class PendingSlot {
 public:
  PendingSlot() {
    std::unique_lock<std::mutex> lock(mutex_);
    free_.wait(lock, [this] { return FindFree() >= 0; });
    index_ = FindFree();
    held_[index_] = true;
  }
  ~PendingSlot() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      held_[index_] = false;
    }
    free_.notify_one();
  }
  PendingSlot(const PendingSlot&) = delete;
  PendingSlot& operator=(const PendingSlot&) = delete;

  PendingName& name() const { return g_pending[index_]; }

 private:
  static int FindFree() {
    for (int i = 0; i < kPendingNames; ++i) {
      if (!held_[i]) return i;
    }
    return -1;
  }

  static inline std::mutex mutex_;
  static inline std::condition_variable free_;
  static inline bool held_[kPendingNames] = {};
  int index_ = -1;
};

// Owns the temporary file until it is renamed into place.
class TemporaryFile {
 public:
  TemporaryFile(const std::string& pattern, PendingName& pending)
      : pending_(pending) {
    if (pattern.size() >= sizeof(pending_.path)) return;
    SignalBlock block;
    const Naming naming;
    std::memcpy(pending_.path, pattern.c_str(), pattern.size() + 1);
    fd_ = mkostemp(pending_.path, O_CLOEXEC);
    if (fd_ >= 0) pending_.set = 1;
  }
  ~TemporaryFile() {
    if (fd_ >= 0) close(fd_);
    if (pending_.set) {
      SignalBlock block;
      unlink(pending_.path);
      pending_.set = 0;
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
    if (rename(pending_.path, path) != 0) return false;
    pending_.set = 0;
    return true;
  }

 private:
  PendingName& pending_;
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

// The permission bits (and owner) the new file gets: those of the regular
// file it replaces, or those of a new file under the umask.
struct Ownership {
  mode_t mode;
  bool keep_owner = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

Ownership OwnershipFor(const char* path) {
  struct stat st;
  if (lstat(path, &st) == 0 && S_ISREG(st.st_mode)) {
    // Only the permission bits: a set-user-ID, set-group-ID or sticky bit
    // is not handed on to a file this program wrote. Only root can give a
    // file to someone else.
    return {static_cast<mode_t>(st.st_mode & 0777), geteuid() == 0, st.st_uid,
            st.st_gid};
  }
  const mode_t mask = umask(0);
  umask(mask);
  return {static_cast<mode_t>(0666 & ~mask)};
}

// Whether a failed fchmod or fchown (`chown`) says only that the file
// system cannot do it: FUSE file systems without permissions give ENOSYS or
// EOPNOTSUPP, and one that maps root to nobody refuses a change of owner.
bool Unsupported(int error, bool chown) {
  return error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP ||
         (chown && error == EPERM);
}

// Gives the file open at `fd` its owner and mode. With `tolerant`, what the
// file system does not support is left as the file system made it.
bool SetOwnership(int fd, const Ownership& own, bool tolerant) {
  // The owner first: changing it clears the set-user-ID and set-group-ID
  // bits.
  if (own.keep_owner && g_calls.fchown(fd, own.uid, own.gid) != 0 &&
      !(tolerant && Unsupported(errno, true))) {
    return false;
  }
  return g_calls.fchmod(fd, own.mode) == 0 ||
         (tolerant && Unsupported(errno, false));
}

// Writes `data` to a named temporary file and renames it to `target`: for
// file systems without unnamed files, which are also those most likely to
// have no permission bits or owners.
bool WriteThroughNamedFile(const std::string& dir, const char* target,
                           const Ownership& own, const uint8_t* data,
                           size_t size, PendingName& pending) {
  TemporaryFile tmp(dir + "/.globespin-XXXXXX", pending);
  if (tmp.fd() < 0) return false;
  return SetOwnership(tmp.fd(), own, true) && WriteAll(tmp.fd(), data, size) &&
         g_calls.fsync(tmp.fd()) == 0 && tmp.Close() && tmp.RenameTo(target);
}

// Gives the complete unnamed file open at `fd` the name `target`. A name
// cannot be linked over an existing one, so the file is linked under a
// fresh temporary name and renamed from there at once, with the
// termination signals blocked (a signal handler removes the name if the
// rename is not reached; only SIGKILL or a crash in between, two system
// calls long, can leave it).
bool LinkInto(int fd, const std::string& dir, const char* target,
              PendingName& pending) {
  SignalBlock block;
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[32];
    std::snprintf(name, sizeof name, "/.globespin-%08x", random());
    const std::string temporary = dir + name;
    if (temporary.size() >= sizeof(pending.path)) return false;
    // From the link to the rename: system calls only, no lock that the
    // thread a signal handler interrupted could hold.
    const Naming naming;
    int linked = g_calls.linkat(AT_FDCWD, proc.c_str(), AT_FDCWD,
                                temporary.c_str(), AT_SYMLINK_FOLLOW);
    if (linked != 0 && errno == ENOENT) {
      // No /proc: linking the descriptor itself needs CAP_DAC_READ_SEARCH.
      linked =
          g_calls.linkat(fd, "", AT_FDCWD, temporary.c_str(), AT_EMPTY_PATH);
    }
    if (linked != 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    std::memcpy(pending.path, temporary.c_str(), temporary.size() + 1);
    pending.set = 1;
    if (rename(pending.path, target) != 0) {
      unlink(pending.path);
      pending.set = 0;
      return false;
    }
    pending.set = 0;
    return true;
  }
  return false;
}

}  // namespace

namespace {

// The directory a file at `path` is written in.
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "."
         : slash == 0               ? "/"
                                    : path.substr(0, slash);
}

bool WriteAtomically(const char* path, const uint8_t* data, size_t size) {
  const PendingSlot slot;

  const std::string dir = DirectoryOf(path);
  const Ownership own = OwnershipFor(path);
  // An unnamed file in the output's directory: it vanishes with the
  // process, however that ends, until it is given its name.
  const Descriptor file(g_calls.open_unnamed(dir.c_str()));
  if (file.get() < 0) {
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
      return WriteThroughNamedFile(dir, path, own, data, size, slot.name());
    }
    return false;
  }
  if (!SetOwnership(file.get(), own, false) ||
      !WriteAll(file.get(), data, size) || g_calls.fsync(file.get()) != 0 ||
      !LinkInto(file.get(), dir, path, slot.name())) {
    return false;
  }
  // The new name itself reaches the disk with the directory.
  const Descriptor directory(
      open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() >= 0) fsync(directory.get());
  return true;
}

}  // namespace

namespace {
thread_local const ScopedMemoryWrite* g_memory_write = nullptr;
}  // namespace

ScopedMemoryWrite::ScopedMemoryWrite(const char* path,
                                     std::vector<uint8_t>* bytes)
    : path_(path), bytes_(bytes), outer_(g_memory_write) {
  g_memory_write = this;
}

ScopedMemoryWrite::~ScopedMemoryWrite() { g_memory_write = outer_; }

bool WriteFileAtomically(const char* path, const uint8_t* data, size_t size) {
  for (const ScopedMemoryWrite* m = g_memory_write; m; m = m->outer_) {
    if (std::strcmp(m->path_, path) == 0) {
      try {
        m->bytes_->assign(data, data + size);
      } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return false;
      }
      return true;
    }
  }
  // A failure the system did not name leaves 0 (the clean-up after a
  // failed call makes none that fails).
  errno = 0;
  return WriteAtomically(path, data, size);
}

int DirectoryBlocker(const char* dir) {
  struct stat st;
  if (stat(dir, &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  struct statvfs fs;
  if (statvfs(dir, &fs) == 0 && (fs.f_flag & ST_RDONLY)) return EROFS;
  if (faccessat(AT_FDCWD, dir, W_OK | X_OK, AT_EACCESS) != 0) return errno;
  return 0;
}

int WriteBlocker(const char* path) {
  const std::string dir = DirectoryOf(path);
  const int blocked = DirectoryBlocker(dir.c_str());
  if (blocked != 0) return blocked;
  struct stat at;
  if (lstat(path, &at) != 0) return errno == ENOENT ? 0 : errno;
  if (S_ISDIR(at.st_mode)) return EISDIR;
  // In a sticky directory only the owner of a file (or of the directory, or
  // root) may replace it.
  struct stat in;
  const uid_t self = geteuid();
  if (stat(dir.c_str(), &in) == 0 && (in.st_mode & S_ISVTX) && self != 0 &&
      self != at.st_uid && self != in.st_uid) {
    return EPERM;
  }
  return 0;
}

void RemovePendingTemporaryFile() {
  for (PendingName& pending : g_pending) {
    if (pending.set) {
      unlink(pending.path);
      pending.set = 0;
    }
  }
}

namespace {
// Removes the temporary file, then ends the process by the same signal with
// its default action (delivered once the handler returns: the signal is
// blocked while it runs).
void RemoveAndDie(int signal) {
  g_ending = true;
  while (g_naming != 0) sched_yield();
  RemovePendingTemporaryFile();
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}
}  // namespace

void RemoveTemporaryFileOnSignals() {
  const sigset_t ending = EndingSignals();
  struct sigaction action = {};
  action.sa_handler = RemoveAndDie;
  // The other ending signals wait while one removes the file.
  action.sa_mask = ending;
  action.sa_flags = SA_RESTART;
  for (int s = 1; s < NSIG; ++s) {
    if (sigismember(&ending, s) != 1) continue;
    struct sigaction old;
    // One the process was started with ignored (nohup) stays ignored.
    if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(s, &action, nullptr);
  }
  std::signal(SIGXFSZ, SIG_IGN);
}

int OpenUnnamedFile(const char* dir) {
  return open(dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
}

void SetFileSystemCallsForTesting(const FileSystemCalls& calls) {
  g_calls = calls;
}

}  // namespace globespin::file
