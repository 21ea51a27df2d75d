// The reference pipeline: the frames drawn the straightforward way, one
// sample and one library call at a time, written as plainly as the
// projection reads and sharing no code with the program. The program's
// frames (render/globe_renderer.h) and working images (load/) are held to
// it pixel for pixel. Only tests, benchmarks and fuzzers link it.
#ifndef GLOBESPIN_REFERENCE_REFERENCE_PIPELINE_H_
#define GLOBESPIN_REFERENCE_REFERENCE_PIPELINE_H_

#include <opencv2/core.hpp>
#include <string>

namespace globespin::reference {

// Clears the canvas and draws the view sample by sample (first non-black
// write wins), then fills the holes of the band.
void RenderGlobeFrame(const cv::Mat& workImage, cv::Mat& canvasImage,
                      double yaw, double tilt);

// Two whole-image bicubic resizes with the crop window in between.
cv::Mat FinishFrame(const cv::Mat& canvasImage);

// Whole-image decode (EXIF orientation not applied) and quarter-size bicubic
// reduction; empty on failure. (In reference_decode.cpp: only the callers
// of this one load the image library's codecs.)
cv::Mat WorkImage(const std::string& path);

// Number of canvas pixels the hole fill changes for a W x H canvas.
int FilledPixelCount(cv::Size size);

}  // namespace globespin::reference

#endif  // GLOBESPIN_REFERENCE_REFERENCE_PIPELINE_H_
