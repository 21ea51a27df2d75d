// Work started on a thread of its own where one can be had, and on the
// calling thread where not.
//
// A run uses a second core at moments (the plan beside the decode, a second
// frame renderer, the second half of the GIF). Where no thread can be
// started (a limit on threads or on address space), the same work runs on
// the calling thread when it is waited for, so a run never fails for want
// of a thread and gives the same result either way.
//
// Threads are kept: one whose work is done waits for the next piece instead
// of ending, so a run starts two or three threads rather than one for each
// of its dozen side steps (each start maps a stack and, on these machines,
// wakes an idle core from further down).
#ifndef GLOBESPIN_PLATFORM_BESIDE_H_
#define GLOBESPIN_PLATFORM_BESIDE_H_

#include <pthread.h>

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace globespin {

namespace beside_internal {

inline thread_local bool inline_only = false;

// The threads kept for side work, for the life of the process.
class KeptThreads {
 public:
  // The process's one set; it is never destroyed, since kept threads wait
  // on it until the process ends.
  static KeptThreads& Get() {
    static KeptThreads* const kept = [] {
      auto* made = new KeptThreads;
      // A child made by fork() has none of its parent's threads.
      pthread_atfork([] { Get().mutex_.lock(); }, [] { Get().mutex_.unlock(); },
                     [] {
                       KeptThreads& k = Get();
                       k.idle_.clear();
                       k.mutex_.unlock();
                     });
      return made;
    }();
    return *kept;
  }

  // Runs `job`, which must not throw, on a kept thread that is idle or
  // else on a new one. Throws std::system_error when no thread can be
  // started, and std::bad_alloc.
  void Run(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!idle_.empty()) {
        Slot* slot = idle_.back();
        idle_.pop_back();
        slot->job = std::move(job);
        slot->wake.notify_one();
        return;
      }
    }
    auto* slot = new Slot;  // lives as long as its thread, the process
    try {
      std::thread([this, slot, job = std::move(job)]() mutable {
        Loop(slot, std::move(job));
      }).detach();
    } catch (...) {
      delete slot;
      throw;
    }
  }

 private:
  struct Slot {
    std::condition_variable wake;
    std::function<void()> job;
  };

  void Loop(Slot* slot, std::function<void()> job) {
    for (;;) {
      job();
      job = nullptr;
      std::unique_lock<std::mutex> lock(mutex_);
      idle_.push_back(slot);
      slot->wake.wait(lock, [slot] { return slot->job != nullptr; });
      job = std::move(slot->job);
      slot->job = nullptr;
    }
  }

  std::mutex mutex_;
  std::vector<Slot*> idle_;
};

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

// Whether side work started on this thread runs on it (a
// ScopedInlineBeside lives): work that only trades CPU for wall time, such
// as a second decoder, is then not worth starting.
inline bool SideWorkRunsInline() { return beside_internal::inline_only; }

class BesideTask {
 public:
  // Starts `work` on a thread beside this one; when none can be started (or
  // a ScopedInlineBeside lives on this thread), keeps it to run in Wait().
  // May throw std::bad_alloc.
  explicit BesideTask(std::function<void()> work) : work_(std::move(work)) {
    if (beside_internal::inline_only) return;
    try {
      beside_internal::KeptThreads::Get().Run([this] {
        RunCatching();
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
        finished_.notify_one();
      });
      started_ = true;
    } catch (const std::system_error&) {
      // No thread to be had: Wait() runs the work.
    }
  }
  // Waits for the work, running it here if it has no thread; rethrows what
  // it threw. Call it once.
  void Wait() {
    if (started_) {
      WaitForThread();
    } else if (work_) {
      RunCatching();
    }
    work_ = nullptr;
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
  }
  // Waits for work already started; work that never started is dropped and
  // whatever it threw is lost (the caller is already unwinding).
  ~BesideTask() {
    if (started_) WaitForThread();
  }
  BesideTask(const BesideTask&) = delete;
  BesideTask& operator=(const BesideTask&) = delete;

  // Whether the work runs on a thread beside this one (else Wait() runs
  // it, or the destructor drops it).
  bool started() const { return started_; }

 private:
  void RunCatching() {
    try {
      work_();
    } catch (...) {
      error_ = std::current_exception();
    }
  }
  void WaitForThread() {
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [this] { return done_; });
    started_ = false;
  }

  std::function<void()> work_;
  std::exception_ptr error_;
  std::mutex mutex_;
  std::condition_variable finished_;
  bool done_ = false;
  bool started_ = false;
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
