#include "load/panorama_loader.h"

#include <fcntl.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace globespin {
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
      close(null);
    }
  }
  ~SilencedStderr() {
    if (saved_ >= 0) {
      dup2(saved_, STDERR_FILENO);
      close(saved_);
    }
  }
  SilencedStderr(const SilencedStderr&) = delete;
  SilencedStderr& operator=(const SilencedStderr&) = delete;

 private:
  int saved_;
};

}  // namespace

LoadStatus LoadWorkImage(const char* path, cv::Mat* workImage) {
  cv::Mat sourceImage;
  try {
    SilencedStderr quiet;
    sourceImage = cv::imread(path, cv::IMREAD_ANYCOLOR);
  } catch (const cv::Exception&) {
    return LoadStatus::kUnreadable;
  }
  if (sourceImage.empty()) return LoadStatus::kUnreadable;
  if (sourceImage.cols < kWorkDivisor || sourceImage.rows < kWorkDivisor) {
    return LoadStatus::kTooSmall;
  }
  if (sourceImage.channels() == 1) {
    cv::cvtColor(sourceImage, sourceImage, cv::COLOR_GRAY2BGR);
  }
  cv::resize(sourceImage, *workImage,
             cv::Size(sourceImage.cols / kWorkDivisor,
                      sourceImage.rows / kWorkDivisor),
             0, 0, cv::INTER_CUBIC);
  return LoadStatus::kOk;
}

}  // namespace globespin
