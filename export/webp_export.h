// Export of the finished frames as an animated WebP.
//
// The frames go to libwebp's animation encoder (WebPAnimEncoder, in
// libwebpmux) as lossy frames of one setting, every one a key frame: the
// globe turns under the whole frame, so a frame built on the one before it
// saves nothing and costs a second encoding of each frame. The file loops
// forever and shows each frame for the delay given.
#ifndef GLOBESPIN_EXPORT_WEBP_EXPORT_H_
#define GLOBESPIN_EXPORT_WEBP_EXPORT_H_

#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

#include "export/export_file.h"

namespace globespin {

// The encoder's settings (libwebp's WebPConfig fields of the same names).
// The defaults are the program's, chosen on the development set
// (bench/gif_quality --webp): see README.md.
struct WebpSettings {
  float quality = 90;
  int method = 0;  // 0 (fastest) to 6 (smallest)
  int sns_strength = 50;
  int filter_strength = 20;
  int segments = 4;
  bool sharp_yuv = false;    // the slower RGB to YUV conversion
  bool lossless = false;     // quality is then the effort
  int near_lossless = 100;   // with lossless: 100 exact, lower rounds more
  bool allow_mixed = false;  // each frame lossy or lossless, the smaller
};

// Encodes `count` frames (CV_8UC3, blue-green-red, all of one size, only
// read) as one animated WebP that loops forever, each frame shown for
// `delay_ms` milliseconds, into `*bytes`. Returns kOk; kBadCount when
// `count` is not within 1 to kMaxExportFrames; kOutOfMemory when libwebp ran
// out of memory; kWriteFailed when it failed otherwise (nothing is written
// to `*bytes` then).
ExportStatus EncodeWebpAnimation(const cv::Mat* frameImages, int count,
                                 int delay_ms, std::vector<uint8_t>* bytes,
                                 const WebpSettings& settings = {});

// Encodes as above and writes the file at `outputPath` whole or not at all
// (file/atomic_file.h). Returns the encoder's failure, else kOk;
// kOutOfMemory, kNoDescriptors or kWriteFailed when the write failed for
// that reason, leaving `outputPath` as it was.
ExportStatus WriteWebpAnimation(const char* outputPath,
                                const cv::Mat* frameImages, int count,
                                int delay_ms,
                                const WebpSettings& settings = {});

}  // namespace globespin

#endif  // GLOBESPIN_EXPORT_WEBP_EXPORT_H_
