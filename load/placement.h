// A file's image placed in the full panorama it was cut from: the rows of
// the full panorama made as they stream, black (0) everywhere but the
// file's own pixels, so that the full-size image never exists in memory.
//
// The reduction (load/row_reduction.h) reads a PlacedRows like any decoder:
// the rows above and below the image are black rows made on the spot, and
// each of the image's rows is the decoder's row with black before and
// after it, its columns wrapping round the full width. The file's decoder
// is read to the end of its image as ever, so that damage anywhere is
// noticed.
#ifndef GLOBESPIN_LOAD_PLACEMENT_H_
#define GLOBESPIN_LOAD_PLACEMENT_H_

#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

#include "load/admission.h"
#include "load/input_limits.h"
#include "load/load_status.h"
#include "load/row_reduction.h"

namespace globespin {

// Where an image sits in its full panorama: the full panorama's size, and
// the column and row of the image's top-left pixel.
struct Placement {
  uint64_t full_width = 0, full_height = 0;
  uint64_t left = 0, top = 0;

  bool operator==(const Placement&) const = default;
};

// Whether `placement` holds an image of `width` x `height`: the image no
// wider than the full panorama, its rows within the full height and its
// left column within the full width (its columns wrap from there). Nothing
// overflows, whatever the values.
bool PlacementFits(const Placement& placement, uint64_t width, uint64_t height);

// Whether `placement` is the image as it is: its own size, at 0, 0.
bool PlacementIsIdentity(const Placement& placement, uint64_t width,
                         uint64_t height);

// The facts the admission (load/admission.h) holds the full panorama to:
// the full size, with what the file's decoder holds whole (`image`'s
// whole_bytes) and no rule on the file's bytes (the black costs none).
// The ceiling and the budget (the rows of the full width) apply to it as
// to any image.
HeaderFacts FullPanoramaFacts(const HeaderFacts& image,
                              const Placement& placement);

// The rows of the full panorama of `placement` (which must fit the image),
// from the rows `image` gives of an image of `image_size` with `channels`
// (1 or 3) samples a pixel. The samples of the black are 0. Used like any
// RowDecoder; `image` must outlive it. Throws std::bad_alloc when its row
// of the image cannot be had.
class PlacedRows : public RowDecoder {
 public:
  PlacedRows(RowDecoder* image, cv::Size image_size, int channels,
             const Placement& placement);

  LoadStatus SkipRows(int count) override;
  LoadStatus ReadRow(uint8_t* row) override;

 private:
  RowDecoder* image_;
  const size_t channels_;
  const size_t width_;          // the image's, in pixels
  const int64_t top_, bottom_;  // its rows in the full panorama: [top, bottom)
  const size_t full_width_, left_;
  std::vector<uint8_t> wrapped_;  // an image row whose columns wrap
  int64_t next_ = 0;              // the next row of the full panorama
};

}  // namespace globespin

#endif  // GLOBESPIN_LOAD_PLACEMENT_H_
