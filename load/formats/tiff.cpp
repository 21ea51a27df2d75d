#include "load/formats/tiff.h"

#include <memory>

#include "animation/parameters.h"
#include "load/formats/tiff_plugin.h"
#include "load/input_limits.h"
#include "load/plugin_loader.h"

namespace globespin {
namespace {

using OpenFunction = decltype(&globespin_open_tiff);

constexpr uint32_t kMaxSide = uint32_t{1} << 29;

// The TIFF decoder: libtiff and its codecs map about 10 MB here.
Plugin tiff_decoder{GLOBESPIN_TIFF_PLUGIN_NAME,
                    GLOBESPIN_TIFF_PLUGIN_INSTALL_PATH, "globespin_open_tiff",
                    size_t{32} << 20, nullptr};

std::optional<LoadStatus> Decode(OpenFunction open, int fd, uint64_t file_bytes,
                                 cv::Mat* workImage,
                                 const RowsNeeded& rows_needed) {
  std::unique_ptr<TiffImage> image;
  LoadStatus status = static_cast<LoadStatus>(open(fd, &image));
  if (status != LoadStatus::kOk) return status;
  const TiffHeader& header = image->header();
  const DeclaredSize size{header.width, header.height};
  status = CheckDeclaredSize(size, file_bytes);
  if (status != LoadStatus::kOk) return status;
  if (!header.streamed) {
    status = CheckDecodeBudget(header.general_decoder_bytes, 1);
    if (status != LoadStatus::kOk) return status;
    return std::nullopt;
  }
  status = CheckDecodeBudget(header.buffer_bytes, 1);
  if (status != LoadStatus::kOk) return status;
  if (header.width < kWorkDivisor || header.height < kWorkDivisor) {
    return LoadStatus::kTooSmall;
  }
  // Sides the reduction's sizes hold (under a raised ceiling).
  if (header.width > kMaxSide || header.height > kMaxSide) {
    return LoadStatus::kTooLarge;
  }
  status = image->Start();
  if (status != LoadStatus::kOk) return status;
  const cv::Size source(static_cast<int>(header.width),
                        static_cast<int>(header.height));
  return ReduceToWorkImage(image.get(), source, header.grey, rows_needed,
                           workImage);
}

}  // namespace

std::optional<LoadStatus> LoadTiffWorkImage(int fd, uint64_t file_bytes,
                                            cv::Mat* workImage,
                                            const RowsNeeded& rows_needed) {
  LoadStatus failure = LoadStatus::kNoDecoder;
  const auto open =
      reinterpret_cast<OpenFunction>(PluginEntry(&tiff_decoder, &failure));
  if (!open) return failure;
  return StatusOfStreamedDecode(
      [&] { return Decode(open, fd, file_bytes, workImage, rows_needed); });
}

}  // namespace globespin
