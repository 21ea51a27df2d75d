/*
 * Supplies frames to encoder tests, either drawn from the sample panorama or converted to RGBA
 * with views onto the pixels.
 */
#include "tests/support/sample_frames.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "thumbnail/thumbnail.h"

namespace globespin::testing {

const std::vector<cv::Mat>& SampleFrames() {
  // The static initialiser runs on the first call; later calls share the same vector.
  static const std::vector<cv::Mat> frames = [] {
    std::vector<cv::Mat> out;
    ThumbnailOptions options;
    options.outputs.reset();
    options.frames = &out;
    EXPECT_EQ(MakeThumbnail(SAMPLES_PATH "/taj-mahal.jpg", options).status,
              ThumbnailStatus::kDone);
    return out;
  }();
  return frames;
}

RgbaFrames::RgbaFrames(const std::vector<cv::Mat>& frames) {
  pixels_.resize(frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    cv::cvtColor(frames[i], pixels_[i], cv::COLOR_BGR2RGBA);
    // The view points into pixels_ without copying, so that image must not be reallocated
    // afterwards.
    views_.push_back(
        {pixels_[i].cols, pixels_[i].rows, pixels_[i].ptr<uint8_t>()});
  }
}

}  // namespace globespin::testing
