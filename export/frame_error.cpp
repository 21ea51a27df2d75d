/*
 * Sums squared pixel differences between two frames and converts such a sum to decibels.
 */
#include "export/frame_error.h"

#include <cmath>
#include <cstdint>

namespace globespin {

FrameError ErrorOf(const cv::Mat& source, const cv::Mat& shown) {
  FrameError e;
  for (int y = 0; y < source.rows; ++y) {
    const uint8_t* a = source.ptr<uint8_t>(y);
    const uint8_t* b = shown.ptr<uint8_t>(y);
    for (int x = 0; x < source.cols; ++x, a += 3, b += 3) {
      const int blue = a[0] - b[0], green = a[1] - b[1], red = a[2] - b[2];
      e.rgb += blue * blue + green * green + red * red;
      // LumaOf is linear, so the luma of the differences equals the difference of the lumas.
      const double luma = LumaOf(blue, green, red);
      e.luma += luma * luma;
    }
  }
  return e;
}

double PsnrOf(double squared_error, double samples) {
  if (squared_error <= 0) return 99;
  // A mean squared error of 1 gives about 48.13 dB.
  return 10 * std::log10(255.0 * 255.0 * samples / squared_error);
}

}  // namespace globespin
