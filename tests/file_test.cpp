#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "file/atomic_file.h"
#include "file/file_system_calls.h"
#include "tests/support/test_util.h"

namespace globespin {
namespace {

namespace fs = std::filesystem;
using testing::Strays;
using testing::TempDir;

// A file system without unnamed files, as FUSE and network file systems
// are: the writer falls back to a named temporary file.
int NoUnnamedFiles(const char*) {
  errno = EOPNOTSUPP;
  return -1;
}

// Makes the writer see the file system `calls` describe while it lives.
class ScopedFileSystem {
 public:
  explicit ScopedFileSystem(const file::FileSystemCalls& calls) {
    file::SetFileSystemCallsForTesting(calls);
  }
  ~ScopedFileSystem() { file::SetFileSystemCallsForTesting({}); }
  ScopedFileSystem(const ScopedFileSystem&) = delete;
  ScopedFileSystem& operator=(const ScopedFileSystem&) = delete;
};

// Runs `write` in a child process set up as the program sets itself up
// (from signals at their defaults, whatever the test runner left), without
// core dumps; the child exits with what `write` returns.
pid_t StartWriter(const std::function<int()>& write) {
  const pid_t child = fork();
  if (child == 0) {
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_UNBLOCK, &all, nullptr);
    for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
    file::RemoveTemporaryFileOnSignals();
    _exit(write());
  }
  return child;
}

// Whether process `pid` holds an unnamed file open in `dir`.
bool HoldsUnnamedFileIn(pid_t pid, const std::string& dir) {
  std::error_code ignored;
  for (const auto& e : fs::directory_iterator(
           "/proc/" + std::to_string(pid) + "/fd", ignored)) {
    const std::string target = fs::read_symlink(e.path(), ignored).string();
    if (target.starts_with(dir + "/") && target.ends_with(" (deleted)")) {
      return true;
    }
  }
  return false;
}

// Whether `dir` holds a named temporary file with some bytes written.
bool HoldsWrittenTemporaryFile(const std::string& dir) {
  std::error_code ignored;
  for (const auto& e : fs::directory_iterator(dir, ignored)) {
    if (e.path().filename().string().starts_with(".globespin-") &&
        fs::file_size(e.path(), ignored) > 0) {
      return true;
    }
  }
  return false;
}

constexpr uint8_t kBytes[] = {'G', 'I', 'F'};

// A signal, and whether the file system has unnamed files.
class AtomicFileSignalTest
    : public ::testing::TestWithParam<std::tuple<int, bool>> {};

TEST_P(AtomicFileSignalTest, EndingTheWriterMidWriteLeavesNoFile) {
  const auto [sig, unnamed] = GetParam();
  if (sig == SIGKILL && !unnamed) {
    GTEST_SKIP() << "SIGKILL cannot be caught: a named temporary file stays";
  }
  TempDir dir;
  const std::string path = dir.File("out.gif");
  const pid_t child = StartWriter([&, unnamed = unnamed] {
    if (!unnamed) {
      file::SetFileSystemCallsForTesting({.open_unnamed = NoUnnamedFiles});
    }
    // Long enough a write to be caught in the middle, from zero pages that
    // are never touched before.
    const size_t size = size_t{1} << 28;
    void* data =
        mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    file::WriteFileAtomically(path.c_str(), static_cast<uint8_t*>(data), size);
    return 0;
  });
  ASSERT_GE(child, 0);
  // Wait until the file is being written, then end the writer.
  bool seen = false;
  for (int i = 0; i < 10000 && !seen; ++i) {
    seen = unnamed ? HoldsUnnamedFileIn(child, dir.path())
                   : HoldsWrittenTemporaryFile(dir.path());
    if (!seen) usleep(1000);
  }
  kill(child, sig);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig);
  EXPECT_EQ(Strays(dir.path(), {}), std::vector<std::string>{});
}

// Every signal whose default action ends the process, and SIGKILL, which
// cannot be caught: nothing but the file being unnamed helps there.
INSTANTIATE_TEST_SUITE_P(
    Signals, AtomicFileSignalTest,
    ::testing::Combine(::testing::Values(SIGTERM, SIGINT, SIGHUP, SIGQUIT,
                                         SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU,
                                         SIGVTALRM, SIGPROF, SIGIO, SIGPWR,
                                         SIGRTMIN, SIGKILL),
                       ::testing::Bool()),
    [](const auto& info) {
      const int sig = std::get<0>(info.param);
      const char* name = sigabbrev_np(sig);
      return std::string(name ? name : "RTMIN") +
             (std::get<1>(info.param) ? "_Unnamed" : "_Named");
    });

// A signal the writer was started with ignored (as nohup ignores SIGHUP)
// stays ignored.
TEST(AtomicFileTest, AnIgnoredSignalStaysIgnored) {
  const pid_t child = fork();
  if (child == 0) {
    signal(SIGUSR1, SIG_IGN);
    file::RemoveTemporaryFileOnSignals();
    raise(SIGUSR1);
    _exit(0);
  }
  ASSERT_GE(child, 0);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The permission bits a replaced file keeps, and those a new file gets.
TEST(AtomicFileTest, AReplacedFileKeepsItsModeAndANewOneFollowsTheUmask) {
  struct Case {
    const char* name;
    int existing_mode;  // -1: no file at the path
    mode_t umask;
    mode_t expected;
  };
  for (const Case& c :
       {Case{"private", 0600, 022, 0600}, Case{"read-only", 0444, 022, 0444},
        Case{"group-writable", 0664, 077, 0664},
        // Set-user-ID, set-group-ID and sticky bits are not handed on.
        Case{"set-user-ID", 04755, 022, 0755},
        Case{"set-group-ID", 02775, 022, 0775},
        Case{"sticky", 01644, 022, 0644}, Case{"new under 022", -1, 022, 0644},
        Case{"new under 077", -1, 077, 0600}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("out.gif");
    if (c.existing_mode >= 0) {
      std::ofstream(path) << "old";
      ASSERT_EQ(chmod(path.c_str(), static_cast<mode_t>(c.existing_mode)), 0);
      struct stat before;
      ASSERT_EQ(stat(path.c_str(), &before), 0);
      ASSERT_EQ(before.st_mode & 07777, static_cast<mode_t>(c.existing_mode));
    }
    const mode_t saved = umask(c.umask);
    const uint8_t data[] = {1, 2, 3};
    EXPECT_TRUE(file::WriteFileAtomically(path.c_str(), data, sizeof data));
    umask(saved);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.expected);
    EXPECT_EQ(st.st_size, 3);
    EXPECT_EQ(Strays(dir.path(), {"out.gif"}), std::vector<std::string>{});
  }
}

TEST(AtomicFileTest, RootKeepsTheOwnerAndGroupOfAReplacedFile) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give files away";
  TempDir dir;
  const std::string path = dir.File("out.gif");
  std::ofstream(path) << "old";
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  const uint8_t data[] = {1, 2, 3};
  EXPECT_TRUE(file::WriteFileAtomically(path.c_str(), data, sizeof data));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_size, 3);
}

TEST(AtomicFileTest, AFileSizeLimitFailsTheWriteCleanly) {
  TempDir dir;
  const std::string path = dir.File("out.gif");
  const pid_t child = StartWriter([&] {
    const rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    std::vector<uint8_t> data(100000, 7);
    return file::WriteFileAtomically(path.c_str(), data.data(), data.size())
               ? 0
               : 3;
  });
  ASSERT_GE(child, 0);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
  EXPECT_EQ(Strays(dir.path(), {}), std::vector<std::string>{});
}

// On a file system without unnamed files, one that cannot set permission
// bits or owners still gets the file (as the file system makes it); any
// other failure still fails the write, leaving the earlier file.
TEST(AtomicFileTest, NamedFallbackToleratesUnsupportedModesAndOwners) {
  using Chmod = int (*)(int, mode_t);
  using Chown = int (*)(int, uid_t, gid_t);
  struct Case {
    const char* name;
    Chmod fchmod;
    Chown fchown;
    bool needs_root;  // the owner is only set by root
    bool written;
  };
  const Chmod real_chmod = ::fchmod;
  const Chown real_chown = ::fchown;
  const Case cases[] = {
      {"fchmod ENOSYS (FUSE)", [](int, mode_t) { return errno = ENOSYS, -1; },
       real_chown, false, true},
      {"fchmod EOPNOTSUPP", [](int, mode_t) { return errno = EOPNOTSUPP, -1; },
       real_chown, false, true},
      {"fchown EPERM (root squashed)", real_chmod,
       [](int, uid_t, gid_t) { return errno = EPERM, -1; }, true, true},
      {"fchown ENOSYS", real_chmod,
       [](int, uid_t, gid_t) { return errno = ENOSYS, -1; }, true, true},
      {"fchmod EIO", [](int, mode_t) { return errno = EIO, -1; }, real_chown,
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && geteuid() != 0) continue;
    TempDir dir;
    const std::string path = dir.File("out.gif");
    std::ofstream(path) << "old";
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    const ScopedFileSystem system({.open_unnamed = NoUnnamedFiles,
                                   .fchmod = c.fchmod,
                                   .fchown = c.fchown});
    const uint8_t data[] = {1, 2, 3};
    EXPECT_EQ(file::WriteFileAtomically(path.c_str(), data, sizeof data),
              c.written);
    EXPECT_EQ(testing::ReadFileBytes(path),
              c.written ? std::string("\x01\x02\x03") : std::string("old"));
    EXPECT_EQ(Strays(dir.path(), {"out.gif"}), std::vector<std::string>{});
  }
}

// Gives the file its temporary name, then has the process sent SIGTERM
// (blocked on the writing thread, so another thread takes it) and holds the
// write there for a while.
int LinkThenEndTheProcess(int dir_fd, const char* path, int new_dir_fd,
                          const char* new_path, int flags) {
  const int linked = ::linkat(dir_fd, path, new_dir_fd, new_path, flags);
  kill(getpid(), SIGTERM);
  usleep(200000);
  return linked;
}

// A signal taken by another thread (a batch's main thread, say) while a
// writer gives its file a name still leaves no temporary file: the file is
// in place whole, or not there.
TEST(AtomicFileTest, ASignalOnAnotherThreadWhileTheFileIsNamedLeavesNoStray) {
  TempDir dir;
  const std::string path = dir.File("out.gif");
  const pid_t child = StartWriter([&] {
    file::SetFileSystemCallsForTesting({.linkat = LinkThenEndTheProcess});
    std::thread writer([&] {
      file::WriteFileAtomically(path.c_str(), kBytes, sizeof kBytes);
    });
    writer.join();
    return 0;
  });
  ASSERT_GE(child, 0);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_EQ(Strays(dir.path(), {"out.gif"}), std::vector<std::string>{});
  if (fs::exists(path)) {
    EXPECT_EQ(testing::ReadFileBytes(path),
              std::string(std::begin(kBytes), std::end(kBytes)));
  }
}

// Two writes meet inside the flush to disk: each waits there (up to 10 s)
// until the other has arrived, so writes that waited for each other fail.
std::atomic<int> g_flushing{0};
int FlushWhenBothWrite(int fd) {
  ++g_flushing;
  for (int i = 0; i < 10000 && g_flushing < 2; ++i) usleep(1000);
  return g_flushing >= 2 ? ::fsync(fd) : (errno = EIO, -1);
}

// Writes on several threads run side by side (a batch's workers do not
// wait for each other's flush), on both write paths, and a signal that ends
// the process while both are in progress removes both temporary files.
TEST(AtomicFileTest, WritesOnTwoThreadsRunSideBySide) {
  for (const bool unnamed : {true, false}) {
    for (const bool signalled : {false, true}) {
      SCOPED_TRACE(std::string(unnamed ? "unnamed" : "named") +
                   (signalled ? ", SIGTERM while both flush" : ""));
      TempDir dir;
      g_flushing = 0;
      const auto write_both = [&] {
        file::FileSystemCalls calls;
        if (!unnamed) calls.open_unnamed = NoUnnamedFiles;
        calls.fsync = signalled ? [](int fd) {
          if (FlushWhenBothWrite(fd) == 0) raise(SIGTERM);
          return 0;
        }
                                : FlushWhenBothWrite;
        file::SetFileSystemCallsForTesting(calls);
        bool written[2] = {};
        std::thread other([&] {
          written[1] = file::WriteFileAtomically(dir.File("b.gif").c_str(),
                                                 kBytes, sizeof kBytes);
        });
        written[0] = file::WriteFileAtomically(dir.File("a.gif").c_str(),
                                               kBytes, sizeof kBytes);
        other.join();
        file::SetFileSystemCallsForTesting({});
        return written[0] && written[1] ? 0 : 1;
      };
      if (!signalled) {
        EXPECT_EQ(write_both(), 0);
        EXPECT_EQ(Strays(dir.path(), {"a.gif", "b.gif"}),
                  std::vector<std::string>{});
        EXPECT_EQ(testing::ReadFileBytes(dir.File("b.gif")),
                  std::string(std::begin(kBytes), std::end(kBytes)));
        continue;
      }
      const pid_t child = StartWriter(write_both);
      ASSERT_GE(child, 0);
      int status = 0;
      waitpid(child, &status, 0);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
      EXPECT_EQ(Strays(dir.path(), {}), std::vector<std::string>{});
    }
  }
}

// What the writer needs, told before writing: each case's errno value, as
// root and as user nobody (who may not write a directory of root's mode
// 0755, nor replace root's file in a sticky directory); a read-only mount
// where a mount namespace can be had.
TEST(AtomicFileTest, TheBlockerNamesWhatAWriteWouldFailWith) {
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read |
                                  fs::perms::group_exec |
                                  fs::perms::others_read |
                                  fs::perms::others_exec);
  std::ofstream(dir.File("file")) << "x";
  fs::create_directory(dir.File("sub"));
  fs::create_directory(dir.File("sticky"));
  fs::permissions(dir.File("sticky"), fs::perms::all | fs::perms::sticky_bit);
  std::ofstream(dir.File("sticky/theirs")) << "x";
  fs::create_symlink("nowhere", dir.File("link"));
  const struct {
    const char* path;
    int as_root, as_nobody;
  } cases[] = {
      {"new.gif", 0, EACCES},
      {"file", 0, EACCES},
      {"link", 0, EACCES},
      {"sub", EISDIR, EACCES},
      {"missing/new.gif", ENOENT, ENOENT},
      {"file/new.gif", ENOTDIR, ENOTDIR},
      {"sticky/new.gif", 0, 0},
      {"sticky/theirs", 0, EPERM},
  };
  const bool root = geteuid() == 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string path = dir.File(c.path);
    EXPECT_EQ(file::WriteBlocker(path.c_str()), root ? c.as_root : c.as_nobody);
    if (!root) continue;
    const pid_t child = StartWriter([&] {
      if (setgid(65534) != 0 || setuid(65534) != 0) return 255;
      return file::WriteBlocker(path.c_str());
    });
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 255) GTEST_SKIP() << "cannot become nobody";
    EXPECT_EQ(WEXITSTATUS(status), c.as_nobody);
  }
  EXPECT_EQ(file::DirectoryBlocker(dir.File("file").c_str()), ENOTDIR);
  EXPECT_EQ(file::DirectoryBlocker(dir.File("sub").c_str()), 0);
  // A file system mounted read-only, in a mount namespace of its own.
  const pid_t child = StartWriter([&] {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", dir.File("sub").c_str(), "tmpfs", MS_RDONLY, nullptr) !=
            0) {
      return 255;
    }
    return file::WriteBlocker(dir.File("sub/new.gif").c_str());
  });
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 255) GTEST_SKIP() << "needs a mount namespace";
  EXPECT_EQ(WEXITSTATUS(status), EROFS);
}

// A write taken into memory: the bytes, whole, for that path on that thread
// only; the file is not made, and other paths are written as ever.
TEST(AtomicFileTest, AMemoryWriteTakesItsPathOnItsThreadOnly) {
  TempDir dir;
  const std::string taken = dir.File("taken"), other = dir.File("other");
  std::vector<uint8_t> bytes;
  {
    const file::ScopedMemoryWrite memory(taken.c_str(), &bytes);
    EXPECT_TRUE(file::WriteFileAtomically(taken.c_str(), kBytes, 3));
    EXPECT_TRUE(file::WriteFileAtomically(other.c_str(), kBytes, 2));
    std::thread([&] {
      EXPECT_TRUE(file::WriteFileAtomically(taken.c_str(), kBytes, 1));
    }).join();
  }
  EXPECT_EQ(bytes, std::vector<uint8_t>(kBytes, kBytes + 3));
  EXPECT_EQ(testing::ReadFileBytes(other), "GI");
  EXPECT_EQ(testing::ReadFileBytes(taken), "G");
}

}  // namespace
}  // namespace globespin
