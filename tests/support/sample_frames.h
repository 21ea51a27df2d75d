// Real frames for the suites and benchmarks that encode or write them: the
// shipped sample's frames as the program draws them, and RGBA copies of
// frames in the form the GIF encoder reads.
#ifndef GLOBESPIN_TESTS_SUPPORT_SAMPLE_FRAMES_H_
#define GLOBESPIN_TESTS_SUPPORT_SAMPLE_FRAMES_H_

#include <opencv2/core.hpp>
#include <vector>

#include "gif/encode.h"

namespace globespin::testing {

// The frames of samples/taj-mahal.jpg (88x66, blue-green-red), made once per
// process; a failed load fails the calling test.
const std::vector<cv::Mat>& SampleFrames();

// RGBA copies of blue-green-red frames, and the encoder's views of them
// (valid while the object lives).
class RgbaFrames {
 public:
  explicit RgbaFrames(const std::vector<cv::Mat>& frames);
  const std::vector<gif::RgbaFrame>& views() const { return views_; }

 private:
  std::vector<cv::Mat> pixels_;
  std::vector<gif::RgbaFrame> views_;
};

}  // namespace globespin::testing

#endif  // GLOBESPIN_TESTS_SUPPORT_SAMPLE_FRAMES_H_
