// The thumbnail's parameters: what a run makes of a panorama. The program,
// the tests, the benchmarks and the fuzzers all read them from here, so a
// change to the animation is a change to this file.
#ifndef GLOBESPIN_ANIMATION_PARAMETERS_H_
#define GLOBESPIN_ANIMATION_PARAMETERS_H_

#include <opencv2/core.hpp>
#include <vector>

namespace globespin {

// The panorama is reduced to a working image of (width / kWorkDivisor) x
// (height / kWorkDivisor) pixels before any frame is drawn; an image under
// kWorkDivisor pixels wide or high is refused.
inline constexpr int kWorkDivisor = 4;

// The globe is tilted by kTilt degrees and turns once around its vertical
// axis: frame i shows it at yaw i x kYawStep degrees.
inline constexpr double kTilt = -20.0;
inline constexpr int kYawStep = 6;
inline constexpr int kFrameCount = 360 / kYawStep;
static_assert(kFrameCount * kYawStep == 360, "the turn must close");

// The yaws of the frames in order: 0, kYawStep, ..., 360 - kYawStep, each
// turned by `heading` degrees (0 and up, below 360: where frame 0 faces),
// less 360 where that reaches 360.
inline std::vector<double> FrameYaws(double heading = 0) {
  std::vector<double> yaws;
  yaws.reserve(kFrameCount);
  for (int i = 0; i < kFrameCount; ++i) {
    const double yaw = i * kYawStep + heading;
    yaws.push_back(yaw >= 360 ? yaw - 360 : yaw);
  }
  return yaws;
}

// Each frame is shown for kFrameDelay hundredths of a second; the animation
// loops forever.
inline constexpr int kFrameDelay = 10;

// How a frame is cut from the canvas (the working image's size): the canvas
// is enlarged bicubically to kEnlargedWidth x kEnlargedHeight, and the
// centred kCropWindow of that is reduced bicubically to the kFrameWidth x
// kFrameHeight frame (a third of the window each way).
inline constexpr int kEnlargedWidth = 880;
inline constexpr int kEnlargedHeight = 660;
inline constexpr int kCropWidth = 256;
inline constexpr int kCropHeight = 192;
inline constexpr int kCropX = (kEnlargedWidth - kCropWidth) / 2;
inline constexpr int kCropY = (kEnlargedHeight - kCropHeight) / 2;
inline constexpr int kFrameWidth = 88;
inline constexpr int kFrameHeight = 66;
static_assert(kCropX == 312 && kCropY == 234, "the window is centred");
inline const cv::Rect kCropWindow(kCropX, kCropY, kCropWidth, kCropHeight);

// The WebP shows each frame for kFrameDelay hundredths of a second too.
inline constexpr int kWebpFrameMs = kFrameDelay * 10;

}  // namespace globespin

#endif  // GLOBESPIN_ANIMATION_PARAMETERS_H_
