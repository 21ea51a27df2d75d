#include "thumbnail/output_formats.h"

#include "animation/parameters.h"
#include "export/gif_export.h"
#include "export/poster_export.h"
#include "export/webp_export.h"
#include "thumbnail/thumbnail.h"

namespace globespin {

ExportStatus WriteGifOutput(const char* path,
                            const std::vector<cv::Mat>& frames,
                            const ThumbnailOptions&,
                            const std::vector<uint8_t>*) {
  return WriteGifAnimation(path, frames.data(), kFrameCount, kFrameDelay);
}

ExportStatus WriteWebpOutput(const char* path,
                             const std::vector<cv::Mat>& frames,
                             const ThumbnailOptions&,
                             const std::vector<uint8_t>* gif) {
  return WriteWebpAnimation(path, frames.data(), kFrameCount, kWebpFrameMs, {},
                            gif);
}

ExportStatus WritePosterOutput(const char* path,
                               const std::vector<cv::Mat>& frames,
                               const ThumbnailOptions& options,
                               const std::vector<uint8_t>*) {
  // Its colours are sRGB once converted under --srgb, and taken as sRGB
  // where there was nothing to convert.
  return WritePosterPng(path, frames[0], options.srgb);
}

OutputSet DefaultOutputs() {
  OutputSet set;
  for (size_t i = 0; i < kOutputFormatCount; ++i) {
    set[i] = kOutputFormats[i].by_default;
  }
  return set;
}

}  // namespace globespin
