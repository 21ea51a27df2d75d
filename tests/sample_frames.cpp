/*
 * Loads the sample panorama and draws one frame per yaw of FrameYaws() on the first call, keeping
 * them in a function-local static that later calls return by reference.
 */
#include "tests/sample_frames.h"

#include <gtest/gtest.h>

#include "load/panorama_loader.h"
#include "render/globe_renderer.h"
#include "thumbnail/parameters.h"

namespace globespin::testing {

const std::vector<cv::Mat>& SampleFrames() {
  static const std::vector<cv::Mat> frames = [] {
    cv::Mat work;
    EXPECT_EQ(LoadWorkImage(SAMPLES_PATH "/taj-mahal.jpg", &work),
              LoadStatus::kOk);
    GlobeRenderer renderer(work.size(), kTilt);
    std::vector<cv::Mat> out;
    for (double yaw : FrameYaws())
      out.push_back(renderer.RenderFrame(work, yaw));
    return out;
  }();
  return frames;
}

}  // namespace globespin::testing
