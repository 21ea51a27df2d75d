// The frame pipeline of a whole run, with everything that does not depend on
// the yaw worked out once.
//
// A frame reads only the canvas pixels that its 256x192 window of the 880x660
// intermediate reaches through the bicubic filter, about a tenth of the
// canvas. GlobeRenderer knows those pixels, which grid samples land on each
// of them and which reached pixel fills each hole, so a frame costs one
// look-up per needed pixel (more only where the first samples read black)
// and the bicubic filter over the window. The frames are identical, bit for
// bit, to the reference pipeline's (reference/globe_frame.h).
#ifndef GLOBESPIN_RENDER_GLOBE_RENDERER_H_
#define GLOBESPIN_RENDER_GLOBE_RENDERER_H_

#include <cstdint>
#include <functional>
#include <opencv2/core.hpp>
#include <utility>
#include <vector>

#include "render/globe_geometry.h"
#include "resample/cubic_resize.h"

namespace globespin {

class GlobeRenderer {
 public:
  // Plans the frames of a W x H working image (both at least 1) at `tilt`
  // degrees. Throws std::bad_alloc when memory runs out.
  GlobeRenderer(cv::Size work_size, double tilt);

  // Working buffers of one frame at a time; one per thread.
  struct Scratch {
    cv::Mat region;                    // the canvas pixels the frame needs
    cv::Mat window;                    // the 256x192 window of the intermediate
    std::vector<int> columns;          // each pixel's panorama column
    std::vector<const uint8_t*> rows;  // the source rows, from the first
    CubicResizer enlarge;
    CubicResizer reduce;  // window to frame
  };
  Scratch NewScratch() const;

  // Returns the finished 88x66 CV_8UC3 frame of `workImage` (CV_8UC3, of the
  // planned size; only SourceRows() are read) at `yaw` degrees, a new image
  // owned by the caller. Calls with different scratch buffers may run at
  // the same time.
  cv::Mat RenderFrame(const cv::Mat& workImage, double yaw,
                      Scratch& scratch) const;
  // The same with scratch buffers of its own (for one-off frames).
  cv::Mat RenderFrame(const cv::Mat& workImage, double yaw) const {
    Scratch scratch = NewScratch();
    return RenderFrame(workImage, yaw, scratch);
  }

  // The rows of the working image that RenderFrame reads; it reads no other.
  cv::Range SourceRows() const { return source_rows_; }

  // The bytes the plan holds, itself and its tables (for callers that keep
  // plans within a memory bound).
  size_t Bytes() const;

 private:
  cv::Size size_;
  CubicResizer enlarge_;
  CubicResizer reduce_;
  cv::Rect region_;  // canvas pixels the frame needs, in canvas coordinates
  // Pixels of the region that reached samples decide, each with the first
  // of its samples in grid order (every one has at least one). That sample
  // decides the pixel unless its panorama pixel is black, so a frame reads
  // little more than these lists. Per pixel: the first sample's longitude,
  // its row (counted from source_rows_.start) and the pixel's byte offset in
  // the region.
  std::vector<double> first_lon_;
  std::vector<int> first_row_;
  std::vector<int> at_;
  // The pixels' other samples, in grid order: those of pixel i are
  // more_first_[i] up to more_first_[i + 1].
  std::vector<int> more_first_;
  std::vector<double> more_lon_;
  std::vector<int> more_row_;
  // The holes, each with the pixel whose colour it takes, as byte offsets
  // in the region, listed by that pixel in the region's order (so that the
  // pixels are read front to back, once all are written).
  struct Fill {
    int to, from;
  };
  std::vector<Fill> fills_;
  cv::Range source_rows_;
};

// Renders the frames of `yaws` with `threads` threads (at least 1) and calls
// `done(i)` on the calling thread for each frame i in order, as soon as it
// and every frame before it are finished. Rethrows what a thread threw.
std::vector<cv::Mat> RenderFrames(const GlobeRenderer& renderer,
                                  const cv::Mat& workImage,
                                  const std::vector<double>& yaws, int threads,
                                  const std::function<void(int)>& done);

}  // namespace globespin

#endif  // GLOBESPIN_RENDER_GLOBE_RENDERER_H_
