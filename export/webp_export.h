// Export of the finished frames as an animated WebP.
//
// Each frame is encoded on its own by libwebp (WebPEncode) as a lossy frame
// of one setting and shown whole, none built on the one before it: the globe
// turns under the whole frame, so a frame drawn over the last one saves
// nothing. libwebpmux puts the frames together. (libwebp's animation
// encoder, asked for such frames, encodes every frame twice, as a whole
// frame and as a change to the last one, and keeps the whole one: twice the
// work for the same bytes.) The file loops forever and shows each frame for
// the delay given. The same frames and settings give the same bytes.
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
  int method = 2;  // 0 (fastest) to 6 (smallest)
  int sns_strength = 50;
  int filter_strength = 20;
  int segments = 4;
  bool sharp_yuv = false;   // the slower RGB to YUV conversion
  bool lossless = false;    // quality is then the effort
  int near_lossless = 100;  // with lossless: 100 exact, lower rounds more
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
