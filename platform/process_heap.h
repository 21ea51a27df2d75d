// Heap policy for one short run that allocates and frees a few to a few
// dozen megabytes in stages, on several threads.
//
// On the machines this runs on, the first touch of a fresh 4 KiB page costs
// about 3 ms per MiB, more than most stages' own work. PrepareProcessHeap()
// therefore makes every thread allocate from one heap, serves large blocks
// from it as well, keeps freed memory in it until the process ends, and backs
// the part of the heap the run grows into with transparent huge pages where
// the kernel offers them (one fault per 2 MiB instead of 512). Memory that is
// never touched costs nothing; the resident size grows in steps of up to
// 2 MiB.
//
// Built with the CMake option GLOBESPIN_HUGE_PAGE_HEAP off, it does nothing.
// Call it once, first thing in main(), before any thread starts. It never
// fails: where a step is not available (no huge pages, another allocator
// under a sanitizer, a heap that cannot grow, a limit on address space or
// data size) it leaves that step out.
#ifndef GLOBESPIN_PLATFORM_PROCESS_HEAP_H_
#define GLOBESPIN_PLATFORM_PROCESS_HEAP_H_

namespace globespin {

void PrepareProcessHeap();

}  // namespace globespin

#endif  // GLOBESPIN_PLATFORM_PROCESS_HEAP_H_
