/*
 * Decodes inside a scope that silences standard error, then checks the size, widens grey to three
 * channels and shrinks the image after that scope has ended, so only decoding is muted.
 */
#include "load/imread_plugin.h"

#include <fcntl.h>
#include <unistd.h>

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace {

// Points standard error at /dev/null for the lifetime of the object: the
// image library and its codecs report damaged files there, and the program's
// only channel is standard output.
class SilencedStderr {
 public:
  SilencedStderr() : saved_(dup(STDERR_FILENO)) {
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, STDERR_FILENO);
      // Standard error now holds its own duplicate, so this descriptor is spare.
      close(null);
    }
  }
  ~SilencedStderr() {
    if (saved_ >= 0) {
      dup2(saved_, STDERR_FILENO);
      close(saved_);
    }
  }
  // A copy would restore and close the same saved descriptor twice.
  SilencedStderr(const SilencedStderr&) = delete;
  SilencedStderr& operator=(const SilencedStderr&) = delete;

 private:
  int saved_;
};

}  // namespace

extern "C" int globespin_read_work_image(const char* path, int divisor,
                                         cv::Mat* workImage) {
  cv::Mat sourceImage;
  {
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    SilencedStderr quiet;
    try {
      sourceImage = cv::imread(path, cv::IMREAD_ANYCOLOR);
    } catch (const cv::Exception&) {
      return kGlobespinImreadUnreadable;
    }
  }
  // imread can fail by returning an empty image instead of throwing.
  if (sourceImage.empty()) return kGlobespinImreadUnreadable;
  // Keeps both target sides at least 1: with divisor 4, a width of 3 would give 3 / 4 = 0.
  if (sourceImage.cols < divisor || sourceImage.rows < divisor) {
    return kGlobespinImreadTooSmall;
  }
  if (sourceImage.channels() == 1) {
    cv::cvtColor(sourceImage, sourceImage, cv::COLOR_GRAY2BGR);
  }
  // The division drops any remainder: 4099 / 4 gives 1024.
  cv::resize(sourceImage, *workImage,
             cv::Size(sourceImage.cols / divisor, sourceImage.rows / divisor),
             0, 0, cv::INTER_CUBIC);
  return kGlobespinImreadOk;
}
