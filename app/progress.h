// A batch's progress line on a terminal: files done of the total, the
// failures, files a second and the time left, one line rewritten in place.
#ifndef GLOBESPIN_APP_PROGRESS_H_
#define GLOBESPIN_APP_PROGRESS_H_

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>

namespace globespin::app {

// The line's text after `seconds` of a batch of `total` files of which
// `done` have ended, `failed` of them failed: "3/105 files, 1 failed,
// 2.4 files/s, 0:41 left" (the rate and the time left once a file is done).
std::string ProgressText(size_t done, size_t total, size_t failed,
                         double seconds);

// Draws the line on `terminal` (a stream of a terminal; null draws
// nothing): each draw returns to the line's start with a carriage return
// and writes over what was there, cut to the terminal's width. Not
// thread-safe: the caller serialises the calls with its other printing,
// clearing the line before it prints anything else on the terminal.
class ProgressLine {
 public:
  ProgressLine(size_t total, std::FILE* terminal);
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  bool shown() const { return terminal_ != nullptr; }

  // Counts a file's end.
  void FileEnded(bool failed);
  // Draws the line now; DrawIfDue only when the last draw is older than a
  // fifth of a second (for calls at every frame).
  void Draw();
  void DrawIfDue();
  // Blanks the line, leaving the cursor at its start.
  void Clear();

 private:
  using Clock = std::chrono::steady_clock;
  const size_t total_;
  std::FILE* const terminal_;
  const Clock::time_point start_ = Clock::now();
  Clock::time_point drawn_ = start_;
  size_t done_ = 0, failed_ = 0;
  size_t width_ = 0;  // of the line on the terminal now
};

}  // namespace globespin::app

#endif  // GLOBESPIN_APP_PROGRESS_H_
