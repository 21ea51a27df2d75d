// Decoding a GIF animation back into full frames, for round-trip checks.
#ifndef GLOBESPIN_TESTS_SUPPORT_GIF_READER_H_
#define GLOBESPIN_TESTS_SUPPORT_GIF_READER_H_

#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace globespin::testing {

struct DecodedGif {
  bool ok = false;
  cv::Size screen;
  int loop_count = -1;  // from the NETSCAPE2.0 block; 0 = forever, -1 = none
  std::vector<int> delays;      // hundredths of a second
  std::vector<cv::Mat> frames;  // the screen after each frame, CV_8UC3 BGR
};

// Reads the file with giflib and composes every frame onto the screen as a
// viewer shows it.
DecodedGif ReadGif(const std::string& path);

// Peak signal-to-noise ratio of `b` against `a` over all samples, in dB
// (99 for identical images).
double Psnr(const cv::Mat& a, const cv::Mat& b);

}  // namespace globespin::testing

#endif  // GLOBESPIN_TESTS_SUPPORT_GIF_READER_H_
