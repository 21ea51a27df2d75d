#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "file/atomic_file.h"
#include "tests/support/test_util.h"

namespace globespin {
namespace {

namespace fs = std::filesystem;
using testing::Strays;
using testing::TempDir;

// Runs `write` in a child process set up as the program sets itself up;
// the child exits with what `write` returns.
pid_t StartWriter(const std::function<int()>& write) {
  const pid_t child = fork();
  if (child == 0) {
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

class AtomicFileSignalTest : public ::testing::TestWithParam<int> {};

TEST_P(AtomicFileSignalTest, EndingTheWriterMidWriteLeavesNoFile) {
  TempDir dir;
  const std::string path = dir.File("out.gif");
  const pid_t child = StartWriter([&] {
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
    seen = HoldsUnnamedFileIn(child, dir.path());
    if (!seen) usleep(1000);
  }
  kill(child, GetParam());
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == GetParam());
  EXPECT_EQ(Strays(dir.path(), {}), std::vector<std::string>{});
}

// SIGKILL cannot be caught: nothing but the file being unnamed helps there.
INSTANTIATE_TEST_SUITE_P(Signals, AtomicFileSignalTest,
                         ::testing::Values(SIGTERM, SIGINT, SIGKILL),
                         [](const auto& info) {
                           return std::string(sigabbrev_np(info.param));
                         });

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
        Case{"new under 022", -1, 022, 0644},
        Case{"new under 077", -1, 077, 0600}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("out.gif");
    if (c.existing_mode >= 0) {
      std::ofstream(path) << "old";
      ASSERT_EQ(chmod(path.c_str(), static_cast<mode_t>(c.existing_mode)), 0);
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

}  // namespace
}  // namespace globespin
