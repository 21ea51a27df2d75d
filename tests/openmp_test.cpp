// The program's own OpenMP entry point (platform/serial_openmp.c), built where
// the installed libimagequant calls libgomp's.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

extern "C" {
void GOMP_parallel(void (*fn)(void*), void* data, unsigned num_threads,
                   unsigned flags);
int omp_get_max_threads();
int omp_get_num_threads();
int omp_get_thread_num();
void GOMP_atomic_start();
void GOMP_atomic_end();
}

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

// The region's team, as the quantiser asks about it (to share out loops and
// size per-thread buffers): one thread, number 0, inside a region and out.
TEST(SerialOpenMpTest, TheTeamIsTheCallingThreadAlone) {
  struct Team {
    int max = -1, size = -1, number = -1;
  } inside;
  GOMP_parallel(
      [](void* data) {
        auto* t = static_cast<Team*>(data);
        t->max = omp_get_max_threads();
        t->size = omp_get_num_threads();
        t->number = omp_get_thread_num();
      },
      &inside, 0, 0);
  EXPECT_EQ(inside.max, 1);
  EXPECT_EQ(inside.size, 1);
  EXPECT_EQ(inside.number, 0);
  EXPECT_EQ(omp_get_max_threads(), 1);
  EXPECT_EQ(omp_get_num_threads(), 1);
  EXPECT_EQ(omp_get_thread_num(), 0);
}

// Atomic sections exclude each other across threads (palettes may be made
// on two at once), and a section can be entered again once left.
TEST(SerialOpenMpTest, AtomicSectionsExcludeOtherThreads) {
  std::atomic<bool> entered{false};
  GOMP_atomic_start();
  std::thread other([&] {
    GOMP_atomic_start();
    entered = true;
    GOMP_atomic_end();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(entered);
  GOMP_atomic_end();
  other.join();
  EXPECT_TRUE(entered);
  GOMP_atomic_start();
  GOMP_atomic_end();
}

}  // namespace
}  // namespace globespin
