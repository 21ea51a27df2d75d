/*
 * Takes one image from its header's admission to the working image. RowSink::Admit records the
 * facts and settles the placement; the reducing methods then read that state, and Reduce and
 * ReduceInTwo answer kLibraryError unless admission succeeded. Rows go to the reduction directly,
 * or through PlacedRows when a placement sets them in a larger panorama. ReduceDecoded brings an
 * image already in memory onto the same path, admitting it first if need be.
 */
#include "load/decoder.h"

#include <unistd.h>

#include <utility>

namespace globespin {

size_t InputFile::ReadAt(uint64_t offset, void* out, size_t n) const {
  auto* bytes = static_cast<uint8_t*>(out);
  size_t done = 0;
  while (done < n) {
    const ssize_t got =
        pread(fd, bytes + done, n - done, static_cast<off_t>(offset + done));
    // Zero is the end of the file, a negative result an error. pread sets errno only for an error,
    // so a caller that must tell the two apart clears errno beforehand.
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

RowSink::RowSink(const InputFile& file, const InputLimits& limits,
                 const RowsNeeded& rows_needed, cv::Mat* workImage,
                 const LoadOptions& options)
    : file_(file),
      limits_(limits),
      rows_needed_(rows_needed),
      workImage_(workImage),
      options_(options) {}

LoadStatus RowSink::Admit(const HeaderFacts& facts, ImageMetadata metadata) {
  facts_ = facts;
  if (options_.read_metadata) metadata_ = std::move(metadata);
  placement_.reset();
  LoadStatus status = globespin::Admit(facts, file_.bytes, limits_);
  if (status == LoadStatus::kOk && options_.place) {
    const std::optional<Placement> placement =
        options_.place(facts_, metadata_);
    if (placement && PlacementFits(*placement, facts.width, facts.height)) {
      placement_ = placement;
      // This second verdict, on the full panorama, replaces the first. facts_ goes on describing
      // the file's own image, because that is the size of the rows the decoder gives.
      status = globespin::Admit(FullPanoramaFacts(facts, *placement),
                                file_.bytes, limits_);
    }
  }
  admitted_ = status == LoadStatus::kOk;
  return status;
}

cv::Size RowSink::image_size() const {
  return {static_cast<int>(facts_.width), static_cast<int>(facts_.height)};
}

cv::Size RowSink::source() const {
  if (!placement_) return image_size();
  return {static_cast<int>(placement_->full_width),
          static_cast<int>(placement_->full_height)};
}

LoadStatus RowSink::ReducePlaced(RowDecoder* decoder) {
  const bool grey = facts_.channels == 1;
  if (!placement_ ||
      PlacementIsIdentity(*placement_, facts_.width, facts_.height)) {
    return ReduceToWorkImage(decoder, source(), grey, rows_needed_, workImage_);
  }
  PlacedRows placed(decoder, image_size(), facts_.channels, *placement_);
  return ReduceToWorkImage(&placed, source(), grey, rows_needed_, workImage_);
}

LoadStatus RowSink::Reduce(RowDecoder* decoder) {
  if (!admitted_) return LoadStatus::kLibraryError;
  return ReducePlaced(decoder);
}

LoadStatus RowSink::ReduceInTwo(RowDecoder* decoder,
                                const SecondDecoder& second,
                                double upper_share) {
  if (!admitted_) return LoadStatus::kLibraryError;
  const bool grey = facts_.channels == 1;
  if (!placement_ ||
      PlacementIsIdentity(*placement_, facts_.width, facts_.height)) {
    return ReduceToWorkImageInTwo(decoder, second, upper_share, source(), grey,
                                  rows_needed_, workImage_);
  }
  // Each decoder's rows placed alike: each gives the image from its first
  // row.
  PlacedRows upper(decoder, image_size(), facts_.channels, *placement_);
  // The lower decoder's wrapper is built inside the callback, so it lasts until reduce returns.
  const SecondDecoder placed_second = [&](const ReduceWith& reduce) {
    return second([&](RowDecoder* lower) {
      PlacedRows placed(lower, image_size(), facts_.channels, *placement_);
      return reduce(&placed);
    });
  };
  return ReduceToWorkImageInTwo(&upper, placed_second, upper_share, source(),
                                grey, rows_needed_, workImage_);
}

LoadStatus RowSink::ReduceDecoded(const cv::Mat& image) {
  const bool grey = image.type() == CV_8UC1;
  if ((!grey && image.type() != CV_8UC3) || !image.isContinuous()) {
    return LoadStatus::kLibraryError;
  }
  HeaderFacts decoded = facts_;
  decoded.width = static_cast<uint64_t>(image.cols);
  decoded.height = static_cast<uint64_t>(image.rows);
  decoded.channels = grey ? 1 : 3;
  if (!admitted_) {
    decoded.whole_bytes =
        SaturatingProduct(decoded.pixels(), kWholeImageBytesPerPixel);
    // Admit overwrites metadata_ with its argument when the load wants metadata, so what is
    // already held is passed through it; leaving the argument out would empty it.
    const LoadStatus status = Admit(decoded, std::move(metadata_));
    if (status != LoadStatus::kOk) return status;
  } else if (decoded.width != facts_.width || decoded.height != facts_.height) {
    return LoadStatus::kLibraryError;
  }
  // The decoded image can have another channel count than the header's facts gave, say grey where
  // they said 3. Reduce takes its grey flag from facts_, so the count must match the rows before
  // it runs.
  facts_.channels = decoded.channels;
  WholeImageRows rows(image.data, image.step[0]);
  return Reduce(&rows);
}

}  // namespace globespin
