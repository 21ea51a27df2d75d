// The straightforward pipeline, one sample and one library call at a time,
// written as plainly as the projection reads. Faster forms in the program
// are held to it pixel for pixel.
#ifndef GLOBESPIN_TESTS_REFERENCE_PIPELINE_H_
#define GLOBESPIN_TESTS_REFERENCE_PIPELINE_H_

#include <opencv2/core.hpp>
#include <string>

namespace globespin::testing {

// Clears the canvas and draws the view sample by sample (first non-black
// write wins), then fills the holes of the band.
void ReferenceRenderGlobeFrame(const cv::Mat& workImage, cv::Mat& canvasImage,
                               double yaw, double tilt);

// Two whole-image bicubic resizes with the crop window in between.
cv::Mat ReferenceFinishFrame(const cv::Mat& canvasImage);

// Whole-image decode (EXIF orientation not applied) and quarter-size bicubic
// reduction; empty on failure. (In reference_decode.cpp, which links the
// image library's codecs.)
cv::Mat ReferenceWorkImage(const std::string& path);

// Number of canvas pixels the hole fill changes for a W x H canvas.
int ReferenceFilledPixelCount(cv::Size size);

}  // namespace globespin::testing

#endif  // GLOBESPIN_TESTS_REFERENCE_PIPELINE_H_
