// How a frame is cut from the canvas: the canvas (the working image's size)
// is enlarged bicubically to 880x660, the centred 256x192 window of that is
// reduced bicubically to the 88x66 frame.
#ifndef GLOBESPIN_RENDER_FRAME_LAYOUT_H_
#define GLOBESPIN_RENDER_FRAME_LAYOUT_H_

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

}  // namespace globespin

#endif  // GLOBESPIN_RENDER_FRAME_LAYOUT_H_
