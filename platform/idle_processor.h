// Whether work that only trades CPU for wall time (a second decoder of one
// file) would run on a processor that is otherwise idle now. The answer is
// a snapshot: the kernel's count of runnable tasks in /proc/loadavg, which
// covers the whole machine, against the processors this thread may run on.
#ifndef GLOBESPIN_PLATFORM_IDLE_PROCESSOR_H_
#define GLOBESPIN_PLATFORM_IDLE_PROCESSOR_H_

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace globespin {

// The tasks runnable now by the text of /proc/loadavg ("0.52 0.58 0.59
// 2/417 12345": the first number of the fourth field, the reading thread
// among them), or -1 when the text does not say.
inline int RunnableTasks(std::string_view loadavg) {
  for (int field = 0; field < 3; ++field) {
    const size_t space = loadavg.find(' ');
    if (space == std::string_view::npos) return -1;
    loadavg.remove_prefix(space + 1);
  }
  int runnable = 0;
  size_t digits = 0;
  for (; digits < loadavg.size() && digits < 9; ++digits) {
    const char c = loadavg[digits];
    if (c < '0' || c > '9') break;
    runnable = runnable * 10 + (c - '0');
  }
  const bool counted =
      digits > 0 && digits < loadavg.size() && loadavg[digits] == '/';
  return counted ? runnable : -1;
}

// Whether, of the `online` processors, one of the `allowed` ones that a
// thread may run on (two or more) would idle while `runnable` tasks are
// runnable on the whole machine, that thread among them: the others, spread
// over all the online processors as the scheduler spreads tasks that are
// kept to none, leave one of the allowed ones free. A thread that may run
// on every processor thus has one while fewer tasks are runnable than there
// are processors; one kept to 2 of 16 (taskset, a container's cpuset) while
// at most 8 are, the others' share of its two then being below one task.
// A count below 0 (unknown) assumes one idles.
inline bool OneIdles(int runnable, int allowed, int online) {
  if (allowed < 2) return false;
  if (runnable < 0) return true;
  const int64_t others = std::max(runnable - 1, 0);
  const int64_t all = std::max(online, allowed);
  return others * allowed < int64_t{allowed - 1} * all;
}

// Whether another processor than this thread's own would idle now
// (OneIdles of this thread's processors). A thread kept to one processor
// never has one; where /proc cannot tell, one is assumed.
inline bool OtherProcessorIdle() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const int processors = sched_getaffinity(0, sizeof allowed, &allowed) == 0
                             ? CPU_COUNT(&allowed)
                             : 2;
  if (processors < 2) return false;
  char text[128];
  const int fd = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  const ssize_t n = read(fd, text, sizeof text);
  close(fd);
  if (n <= 0) return true;
  const int runnable = RunnableTasks({text, static_cast<size_t>(n)});
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return OneIdles(runnable, processors,
                  online > 0 ? static_cast<int>(online) : processors);
}

}  // namespace globespin

#endif  // GLOBESPIN_PLATFORM_IDLE_PROCESSOR_H_
