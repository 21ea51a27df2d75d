// The platform speed-ups of platform/Platform.cmake still earn their place.
// Each check runs the program with the speed-up and the same work without
// it and compares counts (page faults, libraries loaded, futex calls), never
// times. A check is skipped where the speed-up is not built or the platform
// cannot show it.
//
// Run with --export-sample PATH, the binary instead makes the sample's
// thumbnail the way the program does, but without the program's own OpenMP
// entry point (this binary does not link it).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/idle_processor.h"
#include "tests/support/test_util.h"
#include "thumbnail/thumbnail.h"

extern char** environ;

namespace globespin {
namespace {

namespace fs = std::filesystem;
using testing::ReadFileBytes;
using testing::TempDir;

using testing::ChildRun;

// Runs `argv` in `dir` with `env` added to the environment and, when
// `data_limit` is set, that limit on the data segment.
ChildRun RunLimited(const std::vector<std::string>& argv, const TempDir& dir,
                    const std::vector<std::string>& env = {},
                    rlim_t data_limit = RLIM_INFINITY) {
  testing::ChildOptions options;
  options.env = env;
  options.prepare = [data_limit] {
    const rlimit limit{data_limit, data_limit};
    return data_limit == RLIM_INFINITY || setrlimit(RLIMIT_DATA, &limit) == 0;
  };
  return testing::RunChild(argv, dir, options);
}

// A run of the program on a copy of the sample panorama.
std::vector<std::string> SampleRun(const TempDir& dir) {
  fs::copy_file(SAMPLES_PATH "/taj-mahal.jpg", dir.File("pano.jpg"),
                fs::copy_options::overwrite_existing);
  return {GLOBESPIN_BINARY, "pano.jpg"};
}

void Report(const std::string& what, long with, long without) {
  std::printf("%s: %ld with the speed-up, %ld without\n", what.c_str(), with,
              without);
}

// Page faults: a run that grows its heap into huge pages touches a fresh
// page about once per 2 MiB instead of once per 4 KiB. A limit on the data
// size makes the program leave the huge pages out.
TEST(PlatformTest, TheHugePageHeapSavesPageFaults) {
  if (!GLOBESPIN_HUGE_PAGE_HEAP) GTEST_SKIP() << "built without it";
  if (testing::kUnderAddressSanitizer) GTEST_SKIP() << "another allocator";
  std::ifstream thp("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  if (!std::getline(thp, modes) || modes.find("[never]") != std::string::npos)
    GTEST_SKIP() << "the kernel offers no transparent huge pages";
  TempDir dir;
  const ChildRun with = RunLimited(SampleRun(dir), dir);
  const ChildRun without = RunLimited(SampleRun(dir), dir, {}, rlim_t{1} << 40);
  ASSERT_EQ(with.status, 0);
  ASSERT_EQ(without.status, 0);
  Report("minor page faults", with.minor_faults, without.minor_faults);
  EXPECT_LT(with.minor_faults * 3, without.minor_faults);
}

// The libraries the program loads at start, as the dynamic loader lists them.
int LoadedLibraries(const std::string& listing) {
  std::istringstream in(listing);
  int count = 0;
  for (std::string line; std::getline(in, line);) {
    count += line.find("(0x") != std::string::npos;
  }
  return count;
}

// Libraries: with the static core module, the program loads fewer libraries
// than the shared core module alone would bring.
TEST(PlatformTest, TheStaticCoreModuleSavesLibraries) {
  if (!GLOBESPIN_STATIC_CORE_IN_USE) GTEST_SKIP() << "built without it";
  TempDir dir;
  const ChildRun program =
      RunLimited({GLOBESPIN_BINARY}, dir, {"LD_TRACE_LOADED_OBJECTS=1"});
  const ChildRun core =
      RunLimited({"/bin/sh", "-c", "ldd " OPENCV_CORE_SHARED_LIBRARY}, dir);
  ASSERT_EQ(program.status, 0);
  ASSERT_EQ(core.status, 0) << core.err;
  EXPECT_EQ(program.out.find("libopencv_core"), std::string::npos)
      << program.out;
  Report("shared libraries", LoadedLibraries(program.out),
         LoadedLibraries(core.out));
  EXPECT_LT(LoadedLibraries(program.out), LoadedLibraries(core.out))
      << program.out << core.out;
}

// Libraries: with the C++ runtime linked in and TBB left out, the program
// loads none of the three (the decoder plugin brings its own when a run
// needs it).
TEST(PlatformTest, TheStaticRuntimeSavesLibraries) {
  if (!GLOBESPIN_STATIC_CXX_RUNTIME_IN_USE) GTEST_SKIP() << "built without it";
  TempDir dir;
  const ChildRun program =
      RunLimited({GLOBESPIN_BINARY}, dir, {"LD_TRACE_LOADED_OBJECTS=1"});
  ASSERT_EQ(program.status, 0);
  for (const char* library : {"libstdc++", "libgcc_s", "libtbb"}) {
    EXPECT_EQ(program.out.find(library), std::string::npos) << program.out;
  }
  Report("shared libraries", LoadedLibraries(program.out),
         LoadedLibraries(program.out) + 3);
}

// Libraries: the codecs and the quantiser whose static archives are linked
// in are not loaded, nor is libgomp when the quantiser's archive is.
TEST(PlatformTest, TheStaticArchivesSaveLibraries) {
  const std::string in_use = GLOBESPIN_STATIC_ARCHIVES_IN_USE;
  if (in_use.empty()) GTEST_SKIP() << "built without them";
  TempDir dir;
  const ChildRun program =
      RunLimited({GLOBESPIN_BINARY}, dir, {"LD_TRACE_LOADED_OBJECTS=1"});
  ASSERT_EQ(program.status, 0);
  std::vector<std::string> absent;
  std::istringstream archives(in_use);
  for (std::string archive; std::getline(archives, archive, ':');) {
    absent.push_back(archive.substr(0, archive.size() - 2) + ".so");
  }
  if (in_use.find("libimagequant.a") != std::string::npos) {
    absent.push_back("libgomp.so");
  }
  for (const std::string& library : absent) {
    EXPECT_EQ(program.out.find(library), std::string::npos) << program.out;
  }
  Report("shared libraries", LoadedLibraries(program.out),
         LoadedLibraries(program.out) + static_cast<long>(absent.size()));
}

// The quantiser's OpenMP regions run on the calling thread through the
// program's own entry point, which takes precedence over libgomp's (with
// the quantiser's static archive, libgomp is not even loaded: see above).
TEST(PlatformTest, TheQuantisersParallelRegionsBindToTheProgram) {
  if (!GLOBESPIN_SERIAL_OPENMP_IN_USE) GTEST_SKIP() << "built without it";
  if (std::string(GLOBESPIN_STATIC_ARCHIVES_IN_USE).find("libimagequant.a") !=
      std::string::npos) {
    GTEST_SKIP() << "the quantiser is linked in";
  }
  TempDir dir;
  const ChildRun r = RunLimited({GLOBESPIN_BINARY}, dir,
                                {"LD_BIND_NOW=1", "LD_DEBUG=bindings"});
  EXPECT_EQ(r.status, 0);
  const std::string program = fs::path(GLOBESPIN_BINARY).filename().string();
  const std::regex binding("libimagequant[^ ]* \\[0\\] to [^ ]*/" + program +
                           " \\[0\\]: normal symbol `GOMP_parallel'");
  EXPECT_TRUE(std::regex_search(r.err, binding)) << r.err.substr(0, 2000);
}

// Calls of `argv` to the system calls `names` (comma-separated), counted
// by strace over all its threads; -1 when strace cannot run.
long SystemCalls(const TempDir& dir, std::vector<std::string> argv,
                 const std::string& names) {
  const std::string counts = dir.File("strace.txt");
  argv.insert(argv.begin(), {"/usr/bin/strace", "-f", "-qq", "-c", "-e",
                             "trace=" + names, "-o", counts});
  if (RunLimited(argv, dir).status != 0) return -1;
  std::istringstream in(ReadFileBytes(counts));
  long calls = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
    // "% time seconds usecs/call calls [errors] syscall"
    if (f.size() >= 5 &&
        ("," + names + ",").find("," + f.back() + ",") != std::string::npos) {
      calls += std::stol(f[3]);
    }
  }
  return calls;
}
long FutexCalls(const TempDir& dir, std::vector<std::string> argv) {
  return SystemCalls(dir, std::move(argv), "futex");
}

// A second decoder is started only while a processor would idle: the
// runnable count is the fourth field's first number, and text that does not
// hold one says nothing.
TEST(PlatformTest, RunnableTasksComeFromTheLoadLine) {
  const struct {
    const char* text;
    int runnable;
  } cases[] = {
      {"0.52 0.58 0.59 2/417 12345\n", 2},
      {"12.00 9.50 7.25 13/1021 999", 13},
      {"0.00 0.00 0.00 1/80 1", 1},
      {"0.52 0.58 0.59 /417 12345", -1},
      {"0.52 0.58 0.59 2 417", -1},
      {"0.52 0.58", -1},
      {"", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RunnableTasks(c.text), c.runnable) << c.text;
  }
}

// The tasks runnable on the whole machine are taken as spread over all its
// processors: a thread kept to a few of them (taskset, a cpuset) finds one
// idle while the others' share of its own leaves one free, a thread that
// may run on all while fewer tasks than processors are runnable, and a
// thread kept to one never.
TEST(PlatformTest, AnIdleProcessorIsTheOthersShareLeavingOneFree) {
  const struct {
    int runnable, allowed, online;
    bool idle;
  } cases[] = {
      {1, 2, 2, true},     {2, 2, 2, false},   {15, 16, 16, true},
      {16, 16, 16, false}, {1, 2, 16, true},   {8, 2, 16, true},
      {9, 2, 16, false},   {4, 4, 16, true},   {12, 4, 16, true},
      {13, 4, 16, false},  {1, 1, 16, false},  {0, 2, 16, true},
      {-1, 2, 16, true},   {-1, 1, 16, false}, {3, 4, 2, true},
      {4, 4, 2, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OneIdles(c.runnable, c.allowed, c.online), c.idle)
        << c.runnable << " runnable, " << c.allowed << " of " << c.online;
  }
}

// Threads: side work goes to threads that are kept, so a run starts a few
// threads, not one for each of its side steps (a dozen).
TEST(PlatformTest, KeptThreadsStartFewThreads) {
  if (access("/usr/bin/strace", X_OK) != 0)
    GTEST_SKIP() << "strace is not installed";
  TempDir dir;
  const long started = SystemCalls(dir, SampleRun(dir), "clone,clone3");
  if (started < 0) GTEST_SKIP() << "strace cannot trace here";
  std::printf("threads started: %ld (a thread for each side step: 9)\n",
              started);
  EXPECT_LE(started, 4);  // 2 or 3 here, by how side steps overlap
}

// Futex calls: libgomp ends every region, even with one thread, with a
// barrier whose release is a futex call.
TEST(PlatformTest, SerialOpenMpSavesFutexCalls) {
  if (!GLOBESPIN_SERIAL_OPENMP_IN_USE) GTEST_SKIP() << "built without it";
  if (testing::kUnderAddressSanitizer) GTEST_SKIP() << "slow under ASan";
  if (access("/usr/bin/strace", X_OK) != 0)
    GTEST_SKIP() << "strace is not installed";
  TempDir dir;
  const long with = FutexCalls(dir, SampleRun(dir));
  if (with < 0) GTEST_SKIP() << "strace cannot trace here";
  const long without =
      FutexCalls(dir, {fs::read_symlink("/proc/self/exe").string(),
                       "--export-sample", dir.File("out.gif")});
  ASSERT_GE(without, 0);
  Report("futex calls", with, without);
  EXPECT_LT(with * 3, without);
}

// The program's run on the sample, writing its GIF to `path`.
int ExportSample(const char* path) {
  ThumbnailOptions options;
  options.gif_path = path;
  return MakeThumbnail(SAMPLES_PATH "/taj-mahal.jpg", options).status ==
                 ThumbnailStatus::kDone
             ? 0
             : 1;
}

}  // namespace
}  // namespace globespin

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--export-sample") {
    return globespin::ExportSample(argv[2]);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
