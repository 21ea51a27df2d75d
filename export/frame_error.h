// How far a frame as shown lies from its source: the measure the animated
// WebP is held to (it must show every frame at least as faithfully as the
// GIF does) and the benchmarks and tests report.
#ifndef GLOBESPIN_EXPORT_FRAME_ERROR_H_
#define GLOBESPIN_EXPORT_FRAME_ERROR_H_

#include <opencv2/core.hpp>

namespace globespin {

// Squared differences summed over a frame's pixels: of red, green and blue
// (three samples a pixel), and of the luma 0.299 R + 0.587 G + 0.114 B (one
// sample a pixel, not rounded).
struct FrameError {
  double rgb = 0;
  double luma = 0;
};

// The error of `shown` against `source` (both CV_8UC3, blue-green-red, of
// one size; only read).
FrameError ErrorOf(const cv::Mat& source, const cv::Mat& shown);

// The luma of a blue-green-red pixel, as FrameError measures it.
inline double LumaOf(double blue, double green, double red) {
  return 0.114 * blue + 0.587 * green + 0.299 * red;
}

// The peak signal-to-noise ratio, in dB, of a squared error summed over
// `samples` samples of 0 to 255; 99 for no error.
double PsnrOf(double squared_error, double samples);

}  // namespace globespin

#endif  // GLOBESPIN_EXPORT_FRAME_ERROR_H_
