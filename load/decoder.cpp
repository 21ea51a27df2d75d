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
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

RowSink::RowSink(const InputFile& file, const InputLimits& limits,
                 const RowsNeeded& rows_needed, cv::Mat* workImage)
    : file_(file),
      limits_(limits),
      rows_needed_(rows_needed),
      workImage_(workImage) {}

LoadStatus RowSink::Admit(const HeaderFacts& facts, ImageMetadata metadata) {
  facts_ = facts;
  metadata_ = std::move(metadata);
  const LoadStatus status = globespin::Admit(facts, file_.bytes, limits_);
  admitted_ = status == LoadStatus::kOk;
  return status;
}

cv::Size RowSink::source() const {
  return {static_cast<int>(facts_.width), static_cast<int>(facts_.height)};
}

LoadStatus RowSink::Reduce(RowDecoder* decoder) {
  if (!admitted_) return LoadStatus::kLibraryError;
  return ReduceToWorkImage(decoder, source(), facts_.channels == 1,
                           rows_needed_, workImage_);
}

LoadStatus RowSink::ReduceInTwo(RowDecoder* decoder,
                                const SecondDecoder& second,
                                double upper_share) {
  if (!admitted_) return LoadStatus::kLibraryError;
  return ReduceToWorkImageInTwo(decoder, second, upper_share, source(),
                                facts_.channels == 1, rows_needed_, workImage_);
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
    const LoadStatus status = Admit(decoded, std::move(metadata_));
    if (status != LoadStatus::kOk) return status;
  } else if (decoded.width != facts_.width || decoded.height != facts_.height) {
    return LoadStatus::kLibraryError;
  }
  facts_.channels = decoded.channels;
  WholeImageRows rows(image.data, image.step[0]);
  return Reduce(&rows);
}

}  // namespace globespin
