// Two pieces of the encoder's work at once: the palettes, the trials, the
// refinement and the final mapping each split their work in two.
#ifndef GLOBESPIN_GIF_SIDE_BY_SIDE_H_
#define GLOBESPIN_GIF_SIDE_BY_SIDE_H_

#include <exception>
#include <system_error>
#include <thread>

namespace globespin::gif {

// Runs `first` on the calling thread and `second` on a thread of its own
// (or after `first` when no thread can be started), and returns when both
// have; rethrows what either threw.
template <typename First, typename Second>
void RunSideBySide(First&& first, Second&& second) {
  std::exception_ptr error;
  std::thread other;
  try {
    other = std::thread([&] {
      try {
        second();
      } catch (...) {
        error = std::current_exception();
      }
    });
  } catch (const std::system_error&) {
    first();
    second();
    return;
  }
  try {
    first();
  } catch (...) {
    other.join();
    throw;
  }
  other.join();
  if (error) std::rethrow_exception(error);
}

}  // namespace globespin::gif

#endif  // GLOBESPIN_GIF_SIDE_BY_SIDE_H_
