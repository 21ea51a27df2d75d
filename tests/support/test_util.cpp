/*
 * Gives the tests repeatable images, exact image comparison, scratch directories and three ways to
 * run something in a forked child. Each runner forks, sets up limits or descriptors in the child,
 * leaves it through _exit or execve, and in the parent turns the wait status into one number.
 * RunContained and RunChild also capture output through files in a TempDir, which ReadFileBytes
 * reads once the child has ended. RunChild needs helper threads as well, because a pipe or
 * terminal must be served while the child is still running.
 */
#include "tests/support/test_util.h"

#include <fcntl.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <system_error>
#include <thread>

extern char** environ;

namespace globespin::testing {

// The generator is seeded from the argument alone, so one build gives the same image for the same
// arguments. Black pixels draw no noise, so changing the fraction also shifts the random numbers
// of the pixels after them.
cv::Mat SyntheticPanorama(cv::Size size, unsigned seed, double black_fraction) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> noise(-20, 20);
  std::uniform_real_distribution<double> unit(0, 1);
  cv::Mat image(size, CV_8UC3);
  for (int y = 0; y < size.height; ++y) {
    for (int x = 0; x < size.width; ++x) {
      cv::Vec3b& px = image.at<cv::Vec3b>(y, x);
      const double u = unit(rng);
      // With a fraction of 0.2, draws below 0.2 give black and those from 0.2 up to 0.22 nearly
      // black. With 0 neither branch is taken, since a draw is never negative.
      if (u < black_fraction) {
        px = cv::Vec3b(0, 0, 0);
      } else if (u < black_fraction * 1.1) {
        px = cv::Vec3b(0, 0, 1);  // not black: takes a pixel
      } else {
        // Blue rises with x, green with y, and red alternates between 0 and 200 in cells of 7 by 5
        // pixels. Noise can leave the byte range: 0 - 20 is clamped to 0 where a plain cast would
        // wrap to 236.
        px = cv::Vec3b(
            cv::saturate_cast<uint8_t>(x * 255 / size.width + noise(rng)),
            cv::saturate_cast<uint8_t>(y * 255 / size.height + noise(rng)),
            cv::saturate_cast<uint8_t>(((x / 7 + y / 5) % 2) * 200 +
                                       noise(rng)));
      }
    }
  }
  return image;
}

namespace {

// Writes an 8-bit image with one channel (grey) or three (blue-green-red) as
// a binary PGM or PPM file, which needs no image library to write or view.
void WriteNetpbm(const std::string& path, const cv::Mat& image) {
  if (image.depth() != CV_8U ||
      (image.channels() != 1 && image.channels() != 3)) {
    return;
  }
  std::ofstream out(path, std::ios::binary);
  out << (image.channels() == 1 ? "P5" : "P6") << "\n"
      << image.cols << " " << image.rows << "\n255\n";
  for (int y = 0; y < image.rows; ++y) {
    const uint8_t* row = image.ptr<uint8_t>(y);
    for (int x = 0; x < image.cols; ++x, row += image.channels()) {
      if (image.channels() == 1) {
        out.put(static_cast<char>(row[0]));
      } else {
        // The matrix holds blue, green, red; PPM wants red first.
        out.put(static_cast<char>(row[2]));
        out.put(static_cast<char>(row[1]));
        out.put(static_cast<char>(row[0]));
      }
    }
  }
}

}  // namespace

::testing::AssertionResult ImagesEqual(const cv::Mat& expected,
                                       const cv::Mat& actual,
                                       const std::string& tag) {
  // Size and type are checked first because cv::norm throws on images that do not match. NORM_INF
  // is the largest single difference, so 0 means that every sample is equal.
  if (expected.size() == actual.size() && expected.type() == actual.type() &&
      cv::norm(expected, actual, cv::NORM_INF) == 0) {
    return ::testing::AssertionSuccess();
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name =
      std::string(info->test_suite_name()) + "." + info->name() + "." + tag;
  // Parameterised tests have slashes in their names, which would otherwise be taken as directories
  // in the file path.
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  const char* suffix = expected.channels() == 1 ? ".pgm" : ".ppm";
  WriteNetpbm(name + ".expected" + suffix, expected);
  WriteNetpbm(name + ".actual" + suffix, actual);
  // Stays -1 when size or type differ, as no sample-by-sample difference exists then.
  int differing = -1;
  if (expected.size() == actual.size() && expected.type() == actual.type()) {
    cv::Mat diff;
    cv::absdiff(expected, actual, diff);
    // countNonZero takes one channel only, so the channels are laid out as extra columns. The
    // count is of samples: a pixel wrong in all three channels adds 3.
    differing = cv::countNonZero(diff.reshape(1));
  }
  return ::testing::AssertionFailure()
         << tag << ": images differ (" << differing
         << " differing samples); written to " << name << ".{expected,actual}"
         << suffix;
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> Strays(const std::string& dir,
                                const std::vector<std::string>& expected) {
  std::vector<std::string> strays;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (std::find(expected.begin(), expected.end(), name) == expected.end()) {
      strays.push_back(name);
    }
  }
  return strays;
}

TempDir::TempDir() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "globespin-test-XXXXXX")
          .string();
  // mkdtemp replaces the six X's in place, so the string must be writable and holds the real path
  // only afterwards.
  if (!mkdtemp(pattern.data())) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  // The overload with an error code reports a failed removal without throwing out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

int RunWhereNoThreadCanStart(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    // New threads take stacks of 64 MiB (so that none of the stacks the C
    // library keeps from finished threads will do), and the address space
    // may grow by 16 MiB only.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, size_t{64} << 20);
    pthread_setattr_default_np(&attr);
    size_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    // RLIMIT_AS caps the total, not the growth, so the present size is added: 10,000 pages of
    // 4,096 bytes give 40,960,000 + 16,777,216 = 57,737,216 bytes.
    const rlim_t bytes = pages * sysconf(_SC_PAGESIZE) + (size_t{16} << 20);
    const rlimit limit{bytes, bytes};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(kNoLimit);
    try {
      // Proves the limit works before `body` runs: if this thread starts, the case cannot be
      // tested here and the child says so with kNoLimit.
      std::thread([] {}).join();
      _exit(kNoLimit);
    } catch (const std::system_error&) {
    }
    _exit(body());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  // A child ended by signal 9 gives 137. The -1 above is kept for a fork or wait that failed.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

ContainedRun RunContained(size_t bytes, const std::function<int()>& body) {
  TempDir dir;
  const std::string err = dir.File("stderr");
  // Bytes still buffered at the fork would exist in both processes, and the child's copy could end
  // up in the captured file.
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (e < 0 || dup2(e, 2) < 0) _exit(kChildNotStarted);
    if (!kUnderAddressSanitizer) {
      size_t pages = 0;
      std::ifstream("/proc/self/statm") >> pages;
      const rlim_t limit = pages * sysconf(_SC_PAGESIZE) + bytes;
      const rlimit as{limit, limit};
      if (setrlimit(RLIMIT_AS, &as) != 0) _exit(kChildNotStarted);
    }
    // Returning instead would run the destructor of the child's copy of `dir` and delete the
    // directory the parent is about to read.
    _exit(body());
  }
  ContainedRun run;
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid) {
    run.status =
        WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  run.err = ReadFileBytes(err);
  return run;
}

ChildRun RunChild(const std::vector<std::string>& argv, const TempDir& dir,
                  const ChildOptions& options) {
  const std::string out = dir.File(".stdout"), err = dir.File(".stderr");
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.data()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  for (const std::string& e : options.env) {
    envp.push_back(const_cast<char*>(e.data()));
  }
  envp.push_back(nullptr);
  int input_pipe[2] = {-1, -1};
  // The child must not keep the write end, or it would never see the end of its own input.
  if (options.piped && pipe2(input_pipe, O_CLOEXEC) != 0) return {};
  int terminal = -1, terminal_side = -1;
  if (options.error_on_terminal) {
    winsize size{};
    size.ws_col = 80;
    size.ws_row = 24;
    if (openpty(&terminal, &terminal_side, nullptr, nullptr, &size) != 0) {
      return {};
    }
    // Without raw mode the terminal would turn each newline into a carriage return and newline,
    // and the captured bytes would not be those the child wrote.
    termios raw;
    tcgetattr(terminal_side, &raw);
    cfmakeraw(&raw);
    tcsetattr(terminal_side, TCSANOW, &raw);
  }
  ChildRun run;
  const pid_t pid = fork();
  if (pid == 0) {
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = terminal_side >= 0
                      ? terminal_side
                      : open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int i = options.piped ? input_pipe[0]
                  : options.input.empty()
                      ? 0
                      : open(options.input.c_str(), O_RDONLY);
    // The files are opened before chdir, so a relative input path counts from the test runner's
    // directory, while a relative argv[0] is resolved by execve inside `dir`.
    if (o < 0 || e < 0 || i < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 ||
        dup2(i, 0) < 0 || chdir(dir.path().c_str()) != 0) {
      _exit(kChildNotStarted);
    }
    // Nothing but the standard streams: a descriptor the test runner left
    // open would count against a limit.
    close_range(3, ~0U, 0);
    if (options.prepare && !options.prepare()) _exit(kChildNotStarted);
    execve(args[0], args.data(), envp.data());
    _exit(127);  // as a shell says that a program could not be run
  }
  // Both threads start after the fork and before the wait. Waiting first could hang for good on a
  // child that needs input or has filled the terminal's buffer.
  std::thread feeder, reader;
  if (options.piped) {
    close(input_pipe[0]);
    // A reader gone shows as EPIPE, not as a signal that ends the tests.
    std::signal(SIGPIPE, SIG_IGN);
    feeder = std::thread([&] {
      const std::string& bytes = options.piped_bytes;
      // write may take fewer bytes than offered, so each round goes on from `done`. An error ends
      // the feeding, and the pipe is closed either way.
      for (size_t done = 0; done < bytes.size();) {
        const ssize_t n =
            write(input_pipe[1], bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      close(input_pipe[1]);
    });
  }
  std::string on_terminal;
  if (terminal >= 0) {
    // While the parent held this side open, the reader would never get its EIO and the join below
    // would not return.
    close(terminal_side);
    reader = std::thread([&] {
      char buffer[4096];
      ssize_t n;
      // EIO once the child's last descriptor of its side is closed.
      while ((n = read(terminal, buffer, sizeof buffer)) > 0) {
        on_terminal.append(buffer, static_cast<size_t>(n));
      }
    });
  }
  int ws = 0;
  rusage usage{};
  if (pid > 0 && wait4(pid, &ws, 0, &usage) == pid) {
    run.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    run.minor_faults = usage.ru_minflt;
  }
  // The reader fills `on_terminal` without a lock, so it may be used only after the join.
  if (feeder.joinable()) feeder.join();
  if (reader.joinable()) {
    reader.join();
    close(terminal);
  }
  run.out = ReadFileBytes(out);
  // `terminal` is closed by now, but its number still tells which way the errors were captured.
  run.err = terminal >= 0 ? on_terminal : ReadFileBytes(err);
  // Removed so that the capture files do not show up in a later listing of `dir`. On a terminal
  // run .stderr was never made, which remove accepts.
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  return run;
}

}  // namespace globespin::testing
