// Decoding an animated WebP back into full frames, for round-trip checks.
#ifndef GLOBESPIN_TESTS_SUPPORT_WEBP_READER_H_
#define GLOBESPIN_TESTS_SUPPORT_WEBP_READER_H_

#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace globespin::testing {

struct DecodedWebp {
  bool ok = false;
  cv::Size canvas;
  int loop_count = -1;          // 0 = forever
  std::vector<int> delays;      // milliseconds
  std::vector<cv::Mat> frames;  // the canvas after each frame, CV_8UC3 BGR
};

// Reads the file with libwebp's demuxer (WebPAnimDecoder), which composes
// every frame onto the canvas as a viewer shows it.
DecodedWebp ReadWebp(const std::string& path);

}  // namespace globespin::testing

#endif  // GLOBESPIN_TESTS_SUPPORT_WEBP_READER_H_
