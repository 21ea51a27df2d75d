// Export of the finished frames as an animated WebP that shows every frame
// at least as faithfully as the GIF of the same frames, in fewer bytes.
//
// The GIF sets the bar. Its frames, as a viewer shows them, give each frame
// an error budget: the GIF's squared error on that frame, in RGB and in luma
// (export/frame_error.h). When the caller does not pass the GIF's bytes, the
// export encodes the GIF in memory first (gif/encode.h, exactly the file the
// GIF export writes), which costs one GIF encoding.
//
// Each frame is then coded whichever of two ways is smaller within its
// budget:
//   lossy      libwebp's lossy coder at the lowest quality (a whole number)
//              found to keep the frame within both budgets in at most three
//              trials, searched from the quality the last lossy frame
//              needed by the dB a step of quality bought before;
//   lossless   libwebp's lossless coder of the frame reduced to as few
//              colours as the budget allows (export/webp_palette.h, starting
//              from the GIF's palette), then shaped for the coder: a pixel
//              takes its left or upper neighbour's colour, or is left
//              transparent so that the frame before shows through, where
//              that shows it at most a threshold worse, the largest
//              threshold that keeps the frame within both budgets.
// A frame that neither way keeps within its budget (the GIF's own error may
// be below what the palette's first groups reach) is coded losslessly as it
// is. Trying both ways on every frame would cost twice the encoding, so each
// frame is coded the way that won on the frame before, and both ways are
// tried on the first frame of each half of the animation, every
// `probe_period` frames (less often, up to every 16th frame, while the same
// way keeps winning or the other would save under 5 %), and when a frame's
// size has moved by more than 30 % from the last frame coded both ways.
//
// The two halves of the animation are coded on two threads
// (platform/beside.h), each on its own, so the file is the same on one
// thread or two: the first frame of each half is drawn whole. libwebpmux
// puts the frames together; the file loops forever and shows each frame for
// the delay given. The same frames, GIF and settings give the same bytes.
#ifndef GLOBESPIN_EXPORT_WEBP_EXPORT_H_
#define GLOBESPIN_EXPORT_WEBP_EXPORT_H_

#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

#include "export/export_file.h"

namespace globespin {

// The encoder's settings. The defaults are the program's, chosen on the
// development set (bench/gif_quality): see docs/performance.md.
struct WebpSettings {
  int lossy_method = 2;         // libwebp's method, 0 (fastest) to 6
  int lossless_method = 1;      // libwebp's method for lossless frames
  float lossless_quality = 50;  // libwebp's effort for them, 0 to 100
  int probe_period = 4;         // both ways every n-th frame (at least 1)
  int palette_rounds = 1;       // export/webp_palette.h
  // Each frame's budget is the GIF's error divided by 10^(offset / 10): 0
  // matches the GIF; the benchmark draws the size-quality curve with others.
  double target_offset_db = 0;
};

// Encodes `count` frames (CV_8UC3, blue-green-red, all of one size, only
// read) as one animated WebP that loops forever, each frame shown for
// `delay_ms` milliseconds, into `*bytes`. `gif`, when not null, is the GIF
// of these frames (as gif/encode.h writes it; only read); else it is
// encoded here. Returns kOk; kBadCount when `count` is not within 1 to
// kMaxExportFrames; kWriteFailed when the frames are not of that form (or
// over 16383 pixels on a side), when `gif` is not a GIF of as many frames of
// their size, or when an encoder failed otherwise; kOutOfMemory when memory
// ran out (nothing is written to `*bytes` but on kOk).
ExportStatus EncodeWebpAnimation(const cv::Mat* frameImages, int count,
                                 int delay_ms, std::vector<uint8_t>* bytes,
                                 const WebpSettings& settings = {},
                                 const std::vector<uint8_t>* gif = nullptr);

// Encodes as above and writes the file at `outputPath` whole or not at all
// (file/atomic_file.h). Returns the encoder's failure, else kOk;
// kOutOfMemory, kNoDescriptors or kWriteFailed when the write failed for
// that reason, leaving `outputPath` as it was.
ExportStatus WriteWebpAnimation(const char* outputPath,
                                const cv::Mat* frameImages, int count,
                                int delay_ms, const WebpSettings& settings = {},
                                const std::vector<uint8_t>* gif = nullptr);

}  // namespace globespin

#endif  // GLOBESPIN_EXPORT_WEBP_EXPORT_H_
