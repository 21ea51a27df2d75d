// Bicubic resampling of 8-bit, 3-channel images that gives exactly the values
// of cv::resize(..., cv::INTER_CUBIC) in the OpenCV build we link against, for
// any rectangle of the target and from source rows fed one at a time.
//
// cv::resize always fills the whole target from a whole source in memory. We
// need less: the frame uses only a small window of its 880x660 intermediate,
// and the working copy can be made while a JPEG is still being decoded. The
// arithmetic below mirrors the library's fixed-point filter (11-bit
// coefficients, a horizontal pass into 32-bit sums, a vertical pass that is
// computed in single precision for all but the last row elements that do not
// fill a whole 128-bit vector). The tests hold it to cv::resize pixel for
// pixel on many sizes.
#ifndef GLOBESPIN_RESAMPLE_CUBIC_RESIZE_H_
#define GLOBESPIN_RESAMPLE_CUBIC_RESIZE_H_

#include <array>
#include <cstdint>
#include <functional>
#include <opencv2/core.hpp>
#include <vector>

namespace globespin {

// The filter along one axis: for every target index, the first of its four
// source taps (before clamping to the source) and its four coefficients.
struct CubicAxis {
  std::vector<int> first_tap;
  std::vector<std::array<int16_t, 4>> coef;
  int source_length = 0;

  // Source index of tap k (0..3) of target index i, clamped into the source.
  int Tap(int i, int k) const {
    int s = first_tap[i] + k;
    return s < 0 ? 0 : (s >= source_length ? source_length - 1 : s);
  }
};

CubicAxis PlanCubicAxis(int source_length, int target_length);

class CubicResizer {
 public:
  // Plans a resize from `source` to `target` size. Both must be non-empty.
  CubicResizer(cv::Size source, cv::Size target);

  // Returns the source pixels that target rectangle `part` reads.
  cv::Rect SourceFootprint(const cv::Rect& part) const;

  // Supplies source row y (called with non-decreasing y): a pointer to the
  // pixel at column `column_origin` of that row.
  using RowSource = std::function<const uint8_t*(int y)>;

  // Writes the target pixels of `part` to `out` (part.width x part.height,
  // CV_8UC3), reading the source through `row`, whose pointers address
  // source column `column_origin` (all columns the footprint reads must be
  // addressable). The result equals the same rectangle of
  // cv::resize(source, target, cv::INTER_CUBIC).
  void Resize(const RowSource& row, int column_origin, const cv::Rect& part,
              cv::Mat& out);

  // The bytes the resizer holds, itself and its tables and buffers.
  size_t Bytes() const;

 private:
  cv::Size source_, target_;
  CubicAxis x_, y_;
  // Number of leading row elements (pixels x 3) of a target row that the
  // library computes in single precision.
  int vector_elements_;
  std::array<std::vector<int32_t>, 4> rows_;
  std::array<int, 4> row_tag_;

  // The horizontal pass over target columns [x, x + width) of rows whose
  // pointers address source column `origin`, planned once for the calls
  // that share them (a frame's every resize).
  struct Columns {
    int x = -1, width = 0, origin = 0;
    bool vector = false;                   // with the vector pass
    std::vector<std::array<int, 4>> taps;  // byte offsets of the four taps
    // Pixels [vector_begin, vector_end) take the vector pass, with their
    // first tap's offset and their coefficients twice over.
    int vector_begin = 0, vector_end = 0;
    std::vector<int> first_byte;
    std::vector<int16_t> coef8;
  };
  const Columns& PlanColumns(int x, int width, int column_origin);
  Columns columns_;
};

}  // namespace globespin

#endif  // GLOBESPIN_RESAMPLE_CUBIC_RESIZE_H_
