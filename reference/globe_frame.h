// The frames drawn a whole canvas at a time, on the same geometry as the
// planned renderer (render/globe_geometry.h) and with the image library's
// own bicubic resize: the form the planned renderer is checked against
// step by step, and the benchmarks' measure of what planning saves. It
// links the image library's filters, which the program does not; only
// tests, benchmarks and fuzzers link it.
//
// A frame is drawn in two steps. RenderGlobeFrame walks a fixed grid of
// directions (azimuths -100 to 100 degrees, elevations -30 to 30, 0.35 degree
// steps), projects each onto the canvas orthographically and copies into it
// the panorama pixel that the direction shows after tilting the view and
// turning it by the yaw. The first sample with a non-black colour decides a
// canvas pixel. Pixels inside the band that no sample reaches (large canvases
// only) are then filled from their nearest reached neighbour, so the band has
// no holes. FinishFrame then resizes the whole canvas to 880x660 with the
// image library, cuts the centred 256x192 window and reduces it to the 88x66
// frame (animation/parameters.h).
#ifndef GLOBESPIN_REFERENCE_GLOBE_FRAME_H_
#define GLOBESPIN_REFERENCE_GLOBE_FRAME_H_

#include <cstdint>
#include <opencv2/core.hpp>
#include <utility>
#include <vector>

#include "animation/parameters.h"
#include "render/globe_geometry.h"

namespace globespin {

// The grid over the whole canvas.
struct GlobeGeometry {
  cv::Size size;  // W x H of the canvas and of the working image
  // Samples inside the canvas, in grid order (azimuth-major).
  std::vector<GlobeSample> samples;
  // 1 for every canvas pixel that at least one sample targets.
  std::vector<uint8_t> reached;
  // Holes of the band: (pixel, reached pixel whose colour it takes).
  std::vector<std::pair<int, int>> fills;
};

// Runs the grid for a W x H canvas (both at least 1) and a tilt in degrees.
GlobeGeometry ComputeGlobeGeometry(cv::Size size, double tilt);

// Draws the whole W x H canvas of `geometry` (with every hole fill) for
// `yaw` into `canvasImage` (allocated to W x H CV_8UC3 if needed).
void RenderCanvas(const GlobeGeometry& geometry, const cv::Mat& workImage,
                  double yaw, cv::Mat& canvasImage);

// Clears `canvasImage` and draws the view of `workImage` for `yaw` and `tilt`
// (degrees) into it. Both images are CV_8UC3 of the same size W x H (at least
// 1x1); `workImage` is only read. Samples that fall outside the canvas (work
// images narrower than 0.72 H) are skipped.
void RenderGlobeFrame(const cv::Mat& workImage, cv::Mat& canvasImage,
                      double yaw, double tilt);

// Resizes `canvasImage` (CV_8UC3) bicubically to `enlargedImage` (880x660),
// reduces its centred 256x192 window bicubically into `thumbImage` (88x66)
// and returns a new 88x66 CV_8UC3 image holding the same pixels, owned by the
// caller. `enlargedImage` and `thumbImage` are (re)allocated if they do not
// have these sizes. Throws cv::Exception or std::bad_alloc on failure.
cv::Mat FinishFrame(const cv::Mat& canvasImage, cv::Mat& enlargedImage,
                    cv::Mat& thumbImage);

}  // namespace globespin

#endif  // GLOBESPIN_REFERENCE_GLOBE_FRAME_H_
