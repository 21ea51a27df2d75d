// The 60 frames of the shipped sample panorama, as the program draws them,
// for the suites that encode or write real frames.
#ifndef GLOBESPIN_TESTS_SAMPLE_FRAMES_H_
#define GLOBESPIN_TESTS_SAMPLE_FRAMES_H_

#include <opencv2/core.hpp>
#include <vector>

namespace globespin::testing {

// The frames of samples/taj-mahal.jpg (88x66, blue-green-red), made once per
// process; a failed load fails the calling test.
const std::vector<cv::Mat>& SampleFrames();

}  // namespace globespin::testing

#endif  // GLOBESPIN_TESTS_SAMPLE_FRAMES_H_
