/*
 * Formats a batch's progress and keeps it on one terminal line. FileEnded only counts; Draw builds
 * the text from the counts and the time since construction, and DrawIfDue limits how often that
 * happens. Draw and Clear share width_, the length of the text on screen, to know how much to
 * blank.
 */
#include "app/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>

namespace globespin::app {
namespace {

// `seconds` as M:SS or H:MM:SS.
std::string Duration(double seconds) {
  // Rounded before splitting, so 59.7 seconds gives 1:00, not 0:60.
  const long long s = std::llround(seconds);
  char text[32];
  if (s >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600,
                  s / 60 % 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
  }
  return text;
}

}  // namespace

std::string ProgressText(size_t done, size_t total, size_t failed,
                         double seconds) {
  std::string text = std::to_string(done) + "/" + std::to_string(total) +
                     " files, " + std::to_string(failed) + " failed";
  if (done == 0 || seconds <= 0) return text;
  const double rate = static_cast<double>(done) / seconds;
  char numbers[48];
  std::snprintf(numbers, sizeof numbers, ", %.1f files/s, ", rate);
  // With 10 of 40 files done in 5 seconds, the rate is 2 and 30 / 2 gives "0:15 left". The
  // subtraction is unsigned, so done must not exceed total.
  return text + numbers + Duration(static_cast<double>(total - done) / rate) +
         " left";
}

ProgressLine::ProgressLine(size_t total, std::FILE* terminal)
    : total_(total), terminal_(terminal) {}

void ProgressLine::FileEnded(bool failed) {
  ++done_;
  failed_ += failed;
}

void ProgressLine::Draw() {
  if (!terminal_) return;
  drawn_ = Clock::now();
  std::string text =
      ProgressText(done_, total_, failed_,
                   std::chrono::duration<double>(drawn_ - start_).count());
  winsize size{};
  if (ioctl(fileno(terminal_), TIOCGWINSZ, &size) == 0 && size.ws_col > 1 &&
      text.size() >= size.ws_col) {
    // One column stays free so the cursor does not wrap, since a carriage return only reaches the
    // start of its current row.
    text.resize(size.ws_col - 1u);
  }
  const size_t width = text.size();
  // Spaces cover the tail of a longer previous line; width_ then records the length without them.
  if (width < width_) text.append(width_ - width, ' ');
  width_ = width;
  std::fprintf(terminal_, "\r%s", text.c_str());
  std::fflush(terminal_);
}

void ProgressLine::DrawIfDue() {
  if (terminal_ && Clock::now() - drawn_ > std::chrono::milliseconds(200)) {
    Draw();
  }
}

void ProgressLine::Clear() {
  if (!terminal_ || width_ == 0) return;
  std::fprintf(terminal_, "\r%s\r", std::string(width_, ' ').c_str());
  std::fflush(terminal_);
  width_ = 0;
}

}  // namespace globespin::app
