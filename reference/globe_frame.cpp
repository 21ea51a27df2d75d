/*
 * Draws a globe view in two stages: geometry that depends only on canvas size and tilt, then a
 * pass per yaw that copies colours through it. One GlobeGeometry can therefore serve many yaws,
 * while RenderGlobeFrame recomputes it on each call. FinishFrame scales the drawn canvas to the
 * small frame.
 */
#include "reference/globe_frame.h"

#include <opencv2/imgproc.hpp>

namespace globespin {

GlobeGeometry ComputeGlobeGeometry(cv::Size size, double tilt) {
  GlobeGeometry g;
  g.size = size;
  g.reached = ComputeReached(size, tilt);
  g.samples = ComputeSamples(size, tilt, cv::Rect(cv::Point(0, 0), size));
  g.fills = ComputeHoleFills(g.reached, size);
  return g;
}

void RenderCanvas(const GlobeGeometry& geometry, const cv::Mat& workImage,
                  double yaw, cv::Mat& canvasImage) {
  CV_Assert(workImage.type() == CV_8UC3 && workImage.size() == geometry.size);
  canvasImage.create(geometry.size, CV_8UC3);
  // create() keeps a buffer that already fits, so old pixels must go: black marks a pixel as still
  // undecided.
  canvasImage.setTo(cv::Scalar::all(0));
  // Targets are flat indices, so rows must have no padding: column 10 of row 2 at width 440 is
  // 890, byte 2670.
  CV_Assert(canvasImage.isContinuous());
  uint8_t* canvas = canvasImage.ptr<uint8_t>();
  for (const GlobeSample& s : geometry.samples) {
    uint8_t* px = canvas + 3 * static_cast<size_t>(s.target);
    if (px[0] | px[1] | px[2]) continue;  // an earlier sample decided it
    const uint8_t* from = workImage.ptr<uint8_t>(s.source_row) +
                          3 * SourceColumn(s.lon, yaw, workImage.cols);
    px[0] = from[0], px[1] = from[1], px[2] = from[2];
  }
  // Each source is a reached pixel, never itself filled, so the order of fills does not matter.
  for (const auto& [to, from] : geometry.fills) {
    const uint8_t* in = canvas + 3 * static_cast<size_t>(from);
    uint8_t* out = canvas + 3 * static_cast<size_t>(to);
    out[0] = in[0], out[1] = in[1], out[2] = in[2];
  }
}

void RenderGlobeFrame(const cv::Mat& workImage, cv::Mat& canvasImage,
                      double yaw, double tilt) {
  CV_Assert(canvasImage.size() == workImage.size());
  RenderCanvas(ComputeGlobeGeometry(workImage.size(), tilt), workImage, yaw,
               canvasImage);
}

cv::Mat FinishFrame(const cv::Mat& canvasImage, cv::Mat& enlargedImage,
                    cv::Mat& thumbImage) {
  enlargedImage.create(kEnlargedHeight, kEnlargedWidth, CV_8UC3);
  thumbImage.create(kFrameHeight, kFrameWidth, CV_8UC3);
  cv::resize(canvasImage, enlargedImage, enlargedImage.size(), 0, 0,
             cv::INTER_CUBIC);
  // The window is a view into enlargedImage, so cropping copies nothing.
  cv::resize(enlargedImage(kCropWindow), thumbImage, thumbImage.size(), 0, 0,
             cv::INTER_CUBIC);
  return thumbImage.clone();
}

}  // namespace globespin
