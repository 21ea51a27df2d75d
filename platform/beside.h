// Work started on a thread of its own where one can be had, and on the
// calling thread where not.
//
// A run uses a second core at moments (the plan beside the decode, a second
// frame renderer, the second half of the GIF). Where no thread can be
// started (a limit on threads or on address space), the same work runs on
// the calling thread when it is waited for, so a run never fails for want
// of a thread and gives the same result either way.
#ifndef GLOBESPIN_PLATFORM_BESIDE_H_
#define GLOBESPIN_PLATFORM_BESIDE_H_

#include <exception>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

namespace globespin {

namespace beside_internal {
inline thread_local bool inline_only = false;
}  // namespace beside_internal

// While one lives, BesideTasks made on this thread start no thread: their
// work runs on the thread itself when waited for. A worker of a batch that
// already keeps every core busy uses it, so that a run adds no threads to
// the batch's own (the results are the same either way).
class ScopedInlineBeside {
 public:
  ScopedInlineBeside() : previous_(beside_internal::inline_only) {
    beside_internal::inline_only = true;
  }
  ~ScopedInlineBeside() { beside_internal::inline_only = previous_; }
  ScopedInlineBeside(const ScopedInlineBeside&) = delete;
  ScopedInlineBeside& operator=(const ScopedInlineBeside&) = delete;

 private:
  bool previous_;
};

class BesideTask {
 public:
  // Starts `work` on a new thread; when none can be started (or a
  // ScopedInlineBeside lives on this thread), keeps it to run in Wait(). May
  // throw std::bad_alloc (copying `work`).
  explicit BesideTask(std::function<void()> work) : work_(std::move(work)) {
    if (beside_internal::inline_only) return;
    try {
      thread_ = std::thread([this] { RunCatching(); });
    } catch (const std::system_error&) {
      // No thread to be had: Wait() runs the work.
    }
  }
  // Waits for the work, running it here if it has no thread; rethrows what
  // it threw. Call it once.
  void Wait() {
    if (thread_.joinable()) {
      thread_.join();
    } else if (work_) {
      RunCatching();
    }
    work_ = nullptr;
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
  }
  // Waits for work still on its thread; work that never started is dropped
  // and whatever it threw is lost (the caller is already unwinding).
  ~BesideTask() {
    if (thread_.joinable()) thread_.join();
  }
  BesideTask(const BesideTask&) = delete;
  BesideTask& operator=(const BesideTask&) = delete;

 private:
  void RunCatching() {
    try {
      work_();
    } catch (...) {
      error_ = std::current_exception();
    }
  }

  std::function<void()> work_;
  std::exception_ptr error_;
  std::thread thread_;  // last: starts once everything above is set
};

// Runs `first` on the calling thread and `second` beside it (after `first`
// when no thread can be started) and returns when both have; rethrows what
// either threw, `first`'s first.
template <typename First, typename Second>
void RunSideBySide(First&& first, Second&& second) {
  BesideTask other{std::function<void()>(std::forward<Second>(second))};
  first();
  other.Wait();
}

}  // namespace globespin

#endif  // GLOBESPIN_PLATFORM_BESIDE_H_
