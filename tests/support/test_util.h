// Helpers shared by the tests.
#ifndef GLOBESPIN_TESTS_SUPPORT_TEST_UTIL_H_
#define GLOBESPIN_TESTS_SUPPORT_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <functional>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace globespin::testing {

// A CV_8UC3 image of smooth gradients with noise, in which roughly
// `black_fraction` of the pixels are pure black (0, 0, 0) and some others
// nearly black, so that the first-write rule and black sources matter.
cv::Mat SyntheticPanorama(cv::Size size, unsigned seed,
                          double black_fraction = 0.0);

// Writes both images to the working directory (the build tree's tests/
// under CTest) as PPM or PGM files named after the current test when they
// differ, and returns whether they are identical.
::testing::AssertionResult ImagesEqual(const cv::Mat& expected,
                                       const cv::Mat& actual,
                                       const std::string& tag);

// The whole file at `path`; empty when it cannot be read.
std::string ReadFileBytes(const std::string& path);

// Entries of directory `dir` other than those named in `expected`.
std::vector<std::string> Strays(const std::string& dir,
                                const std::vector<std::string>& expected);

// A fresh empty directory under the system's temporary directory, removed
// with its contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// What a child program did: its exit status (or 128 + the signal that ended
// it), its minor page faults and what it wrote to its standard streams.
struct ChildRun {
  int status = -1;
  long minor_faults = 0;  // page faults served without I/O
  std::string out, err;
};

// How a child program starts, beyond its arguments and directory.
struct ChildOptions {
  std::vector<std::string> env;  // added to the inherited environment
  std::string input;             // a file for standard input, if not empty
  // With `piped`, standard input is a pipe that these bytes are written to
  // (then closed) while the child runs.
  bool piped = false;
  std::string piped_bytes;
  // Whether standard error is a terminal (a pseudo-terminal of 80 columns,
  // in raw mode); ChildRun::err then holds what the child wrote there.
  bool error_on_terminal = false;
  // Runs in the child just before the program (to set a limit, say); when it
  // returns false the case cannot be set up here and the status is
  // kChildNotStarted.
  std::function<bool()> prepare;
};
constexpr int kChildNotStarted = 99;

// Runs `argv` (argv[0] is the program's path) in `dir` with only the
// standard streams open, its output and errors captured, and waits for it.
ChildRun RunChild(const std::vector<std::string>& argv, const TempDir& dir,
                  const ChildOptions& options = {});

// Runs `body` in a child process whose address space cannot grow by a
// thread's stack, so that starting a thread fails, and returns the child's
// exit status: `body`'s result, kNoLimit when a thread could still be
// started, or 128 + the signal that ended it.
constexpr int kNoLimit = 99;
int RunWhereNoThreadCanStart(const std::function<int()>& body);

// What a child process did: its exit status (or 128 + the signal that
// ended it) and what it wrote to its standard error.
struct ContainedRun {
  int status = -1;
  std::string err;
};

// Runs `body` in a child process whose address space may grow by at most
// `bytes` (no limit under AddressSanitizer, which needs far more), its
// standard error going to a file; the status is `body`'s result.
ContainedRun RunContained(size_t bytes, const std::function<int()>& body);

// Whether the tests run under AddressSanitizer, which needs far more address
// space than a limit leaves.
constexpr bool kUnderAddressSanitizer =
#if defined(__SANITIZE_ADDRESS__)
    true;
#else
    false;
#endif

}  // namespace globespin::testing

#endif  // GLOBESPIN_TESTS_SUPPORT_TEST_UTIL_H_
