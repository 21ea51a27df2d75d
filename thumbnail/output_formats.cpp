#include "thumbnail/output_formats.h"

#include "animation/parameters.h"
#include "export/avif_export.h"
#include "export/gif_export.h"
#include "export/poster_export.h"
#include "export/webp_export.h"
#include "thumbnail/thumbnail.h"

namespace globespin {

ExportStatus WriteGifOutput(const char* path,
                            const std::vector<cv::Mat>& frames,
                            const ThumbnailOptions&) {
  return WriteGifAnimation(path, frames.data(), kFrameCount, kFrameDelay);
}

ExportStatus WriteWebpOutput(const char* path,
                             const std::vector<cv::Mat>& frames,
                             const ThumbnailOptions&) {
  return WriteWebpAnimation(path, frames.data(), kFrameCount, kWebpFrameMs);
}

// The AVIF at one quantizer for every input: 11 reaches the GIF's RGB PSNR
// on every panorama of the development set that any 8-bit 4:4:4 AVIF
// reaches it on (bench/avif_quality; see README.md).
constexpr int kAvifQuantizer = 11;

ExportStatus WriteAvifOutput(const char* path,
                             const std::vector<cv::Mat>& frames,
                             const ThumbnailOptions&) {
  AvifSettings settings;
  settings.quantizer = kAvifQuantizer;
  return WriteAvifAnimation(path, frames.data(), kFrameCount, kWebpFrameMs,
                            settings);
}

ExportStatus WritePosterOutput(const char* path,
                               const std::vector<cv::Mat>& frames,
                               const ThumbnailOptions& options) {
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
