// The reference working image, in a file of its own: it needs the image
// library's codecs, which only the suites that decode files link.
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "animation/parameters.h"
#include "reference/reference_pipeline.h"

namespace globespin::reference {

cv::Mat WorkImage(const std::string& path) {
  cv::Mat sourceImage =
      cv::imread(path, cv::IMREAD_ANYCOLOR | cv::IMREAD_IGNORE_ORIENTATION);
  if (sourceImage.empty()) return {};
  if (sourceImage.channels() == 1) {
    cv::cvtColor(sourceImage, sourceImage, cv::COLOR_GRAY2BGR);
  }
  cv::Mat workImage;
  cv::resize(sourceImage, workImage,
             cv::Size(sourceImage.cols / kWorkDivisor,
                      sourceImage.rows / kWorkDivisor),
             0, 0, cv::INTER_CUBIC);
  return workImage;
}

}  // namespace globespin::reference
