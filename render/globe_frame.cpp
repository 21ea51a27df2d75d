/*
 * Draws one frame in plain form, working the geometry out anew on each RenderGlobeFrame call;
 * FinishFrame then scales the canvas through two buffers the caller can reuse.
 */
#include "render/globe_frame.h"

#include <opencv2/imgproc.hpp>

#include "render/globe_renderer.h"

namespace globespin {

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
  cv::resize(enlargedImage(kCropWindow), thumbImage, thumbImage.size(), 0, 0,
             cv::INTER_CUBIC);
  // Without the clone, the next call with the same thumbImage would overwrite the frame returned
  // here.
  return thumbImage.clone();
}

}  // namespace globespin
