// The globe view of a panorama and the finished 88x66 frame.
//
// A frame is drawn in two steps. RenderGlobeFrame walks a fixed grid of
// directions (azimuths -100 to 100 degrees, elevations -30 to 30, 0.35 degree
// steps), projects each onto the canvas orthographically and copies into it
// the panorama pixel that the direction shows after tilting the view and
// turning it by the yaw. The first sample with a non-black colour decides a
// canvas pixel. Pixels inside the band that no sample reaches (large canvases
// only) are then filled from their nearest reached neighbour, so the band has
// no holes. FinishFrame then resizes the canvas to 880x660, cuts the centred
// 256x192 window and reduces it to the 88x66 frame.
//
// These two functions are the plain form of the pipeline; GlobeRenderer
// (globe_renderer.h) computes the same frames with the geometry worked out
// once per run.
#ifndef GLOBESPIN_RENDER_GLOBE_FRAME_H_
#define GLOBESPIN_RENDER_GLOBE_FRAME_H_

#include <opencv2/core.hpp>

namespace globespin {

inline constexpr int kEnlargedWidth = 880;
inline constexpr int kEnlargedHeight = 660;
inline constexpr int kCropX = 312;
inline constexpr int kCropY = 234;
inline constexpr int kCropWidth = 256;
inline constexpr int kCropHeight = 192;
inline constexpr int kFrameWidth = 88;
inline constexpr int kFrameHeight = 66;

inline const cv::Rect kCropWindow(kCropX, kCropY, kCropWidth, kCropHeight);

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

#endif  // GLOBESPIN_RENDER_GLOBE_FRAME_H_
