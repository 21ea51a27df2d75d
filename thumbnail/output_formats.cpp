#include "thumbnail/output_formats.h"

#include <cerrno>
#include <optional>

#include "animation/parameters.h"
#include "export/avif_export.h"
#include "export/gif_export.h"
#include "export/poster_export.h"
#include "export/shown_gif.h"
#include "export/webp_export.h"
#include "thumbnail/thumbnail.h"

namespace globespin {

ExportStatus WriteGifOutput(const char* path,
                            const std::vector<cv::Mat>& frames,
                            const ThumbnailOptions& options,
                            const std::vector<uint8_t>*) {
  return WriteGifAnimation(path, frames.data(), kFrameCount, kFrameDelay,
                           DefaultImgctlOps(), {options.max_bytes});
}

ExportStatus WriteWebpOutput(const char* path,
                             const std::vector<cv::Mat>& frames,
                             const ThumbnailOptions&,
                             const std::vector<uint8_t>* gif) {
  return WriteWebpAnimation(path, frames.data(), kFrameCount, kWebpFrameMs, {},
                            gif);
}

// The AVIF at the GIF's RGB PSNR: the GIF of the frames (the one the run
// wrote, else encoded in memory) is read back as shown to learn it, and the
// quantizer is searched to reach it (export/avif_export.h).
ExportStatus WriteAvifOutput(const char* path,
                             const std::vector<cv::Mat>& frames,
                             const ThumbnailOptions&,
                             const std::vector<uint8_t>* gif) {
  const std::optional<double> gif_psnr =
      GifPsnrOf(frames.data(), kFrameCount, kWebpFrameMs, gif);
  if (!gif_psnr) {
    return errno == ENOMEM ? ExportStatus::kOutOfMemory
                           : ExportStatus::kWriteFailed;
  }
  AvifSettings settings;
  settings.target_psnr = *gif_psnr;
  return WriteAvifAnimation(path, frames.data(), kFrameCount, kWebpFrameMs,
                            settings);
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
