/*
 * Checks where an image sits in a larger panorama and produces that panorama's rows one by one
 * from the image's decoder. PlacedRows keeps a single position, `next_`, in panorama rows, which
 * skipping and reading both advance; the decoder is called just for rows inside the image, so its
 * own position stays in step.
 */
#include "load/placement.h"

#include <algorithm>
#include <cstring>

namespace globespin {

bool PlacementFits(const Placement& placement, uint64_t width,
                   uint64_t height) {
  // The order matters: `top` is known to be within the full height before it is subtracted, so the
  // unsigned difference cannot wrap. `left` + `width` may pass the full width, as columns wrap.
  return width <= placement.full_width &&
         placement.left < placement.full_width &&
         placement.top <= placement.full_height &&
         height <= placement.full_height - placement.top;
}

bool PlacementIsIdentity(const Placement& placement, uint64_t width,
                         uint64_t height) {
  return placement == Placement{width, height, 0, 0};
}

HeaderFacts FullPanoramaFacts(const HeaderFacts& image,
                              const Placement& placement) {
  HeaderFacts full;
  full.width = placement.full_width;
  full.height = placement.full_height;
  full.channels = image.channels;
  full.whole_bytes = image.whole_bytes;
  full.max_pixels_per_byte = 0;
  full.least_file_bytes = 0;
  return full;
}

PlacedRows::PlacedRows(RowDecoder* image, cv::Size image_size, int channels,
                       const Placement& placement)
    : image_(image),
      channels_(static_cast<size_t>(channels)),
      width_(static_cast<size_t>(image_size.width)),
      top_(static_cast<int64_t>(placement.top)),
      bottom_(top_ + image_size.height),
      full_width_(static_cast<size_t>(placement.full_width)),
      left_(static_cast<size_t>(placement.left)),
      wrapped_(left_ + width_ > full_width_ ? width_ * channels_ : 0) {}

// Passes on just the overlap of the skipped range with the image. With the image at rows 100 to
// 299, skipping 100 rows from row 50 skips 50 in the decoder.
LoadStatus PlacedRows::SkipRows(int count) {
  const int64_t end = next_ + count;
  const int64_t rows =
      std::max<int64_t>(0, std::min(end, bottom_) - std::max(next_, top_));
  next_ = end;
  return rows > 0 ? image_->SkipRows(static_cast<int>(rows)) : LoadStatus::kOk;
}

LoadStatus PlacedRows::ReadRow(uint8_t* row) {
  const int64_t y = next_++;
  const size_t c = channels_;
  if (y < top_ || y >= bottom_) {
    std::memset(row, 0, full_width_ * c);
    return LoadStatus::kOk;
  }
  // Without wrapping, the decoder writes straight into its place in the row, between two black
  // margins.
  if (wrapped_.empty()) {
    std::memset(row, 0, left_ * c);
    std::memset(row + (left_ + width_) * c, 0,
                (full_width_ - left_ - width_) * c);
    return image_->ReadRow(row + left_ * c);
  }
  const LoadStatus status = image_->ReadRow(wrapped_.data());
  // Columns left_ up to the full width, then from column 0.
  const size_t before_wrap = full_width_ - left_;
  // For a full width of 10, `left_` 7 and `width_` 5, three pixels go to columns 7 to 9 and two to
  // columns 0 and 1, leaving 2 to 6 black. The gap is never negative while the image is no wider
  // than the panorama.
  const size_t after_wrap = width_ - before_wrap;
  std::memcpy(row + left_ * c, wrapped_.data(), before_wrap * c);
  std::memcpy(row, wrapped_.data() + before_wrap * c, after_wrap * c);
  std::memset(row + after_wrap * c, 0, (left_ - after_wrap) * c);
  return status;
}

}  // namespace globespin
