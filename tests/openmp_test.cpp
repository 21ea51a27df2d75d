// The program's own OpenMP entry point (platform/serial_openmp.c), built where
// the installed libimagequant calls libgomp's.
#include <gtest/gtest.h>

#include <thread>

extern "C" void GOMP_parallel(void (*fn)(void*), void* data,
                              unsigned num_threads, unsigned flags);

namespace globespin {
namespace {

// The program's own OpenMP entry point (which the quantiser's regions bind
// to: see PlatformTest) runs a region's body once, on the calling thread.
TEST(SerialOpenMpTest, ParallelRegionsRunOnceOnTheCallingThread) {
  struct Region {
    int runs = 0;
    std::thread::id thread;
  } region;
  GOMP_parallel(
      [](void* data) {
        auto* r = static_cast<Region*>(data);
        ++r->runs;
        r->thread = std::this_thread::get_id();
      },
      &region, 4, 0);
  EXPECT_EQ(region.runs, 1);
  EXPECT_EQ(region.thread, std::this_thread::get_id());
}

}  // namespace
}  // namespace globespin
