#include "platform/process_heap.h"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace globespin {

#if !GLOBESPIN_HUGE_PAGE_HEAP

// Built with GLOBESPIN_HUGE_PAGE_HEAP off: the C library's heap as it comes.
void PrepareProcessHeap() {}

#else

namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
// Address space the heap reserves at its first growth. It is only touched
// as the run needs it; a run that needs more grows the heap again, by the
// allocator's usual margin, with ordinary pages.
constexpr std::size_t kHeapReserve = std::size_t{128} << 20;
constexpr int kUsualTopPad = 128 << 10;

std::uintptr_t AlignUp(std::uintptr_t value) {
  return (value + kHugePage - 1) & ~(kHugePage - 1);
}

// Holds the bytes below the first huge-page boundary of the reserve, so that
// the run's blocks start on that boundary. Never touched beyond its header.
void* g_spacer = nullptr;

bool Unlimited(int resource) {
  rlimit limit{};
  return getrlimit(resource, &limit) == 0 && limit.rlim_cur == RLIM_INFINITY;
}

}  // namespace

void PrepareProcessHeap() {
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);

  // Under a limit on address space or data size the reserve would count
  // against it (and could leave no room for a thread's stack), so a limited
  // process keeps ordinary pages.
  if (!Unlimited(RLIMIT_AS) || !Unlimited(RLIMIT_DATA)) return;

  // A block larger than what the heap has free makes it grow by the reserve
  // (once: where memory is not overcommitted, asking for the reserve at
  // every growth could fail a run). Freed again, its start is where the
  // allocator hands out its next block.
  constexpr std::size_t kProbe = std::size_t{1} << 20;
  mallopt(M_TOP_PAD, static_cast<int>(kHeapReserve));
  void* probe = std::malloc(kProbe);
  mallopt(M_TOP_PAD, kUsualTopPad);
  if (probe == nullptr) return;
  const auto first = reinterpret_cast<std::uintptr_t>(probe);
  std::free(probe);
  // The allocator wrote the free space's header just past the probe. A huge
  // page can only back a 2 MiB range none of whose pages has been touched,
  // so the range the run grows into starts above that header.
  const std::uintptr_t boundary = AlignUp(first + kProbe + 4096);
  // Blocks are handed out upwards from `first`, and a block's header sits
  // just before it, so a block of this size ends where the boundary's first
  // block would put its header.
  g_spacer = std::malloc(boundary - first - 2 * sizeof(std::size_t));
  const auto heap_end = reinterpret_cast<std::uintptr_t>(sbrk(0));
  if (g_spacer == nullptr || heap_end < boundary + kHugePage) return;
  madvise(reinterpret_cast<void*>(boundary),
          (heap_end & ~(kHugePage - 1)) - boundary, MADV_HUGEPAGE);
}

#endif  // GLOBESPIN_HUGE_PAGE_HEAP

}  // namespace globespin
