// What a GIF shows: its frames as a viewer composes them, and its global
// palette, decoded with giflib from bytes in memory. The animated WebP reads
// the GIF of the same frames this way to learn how faithfully the GIF shows
// each frame.
#ifndef GLOBESPIN_EXPORT_SHOWN_GIF_H_
#define GLOBESPIN_EXPORT_SHOWN_GIF_H_

#include <cstdint>
#include <opencv2/core.hpp>
#include <optional>
#include <vector>

#include "gif/colour.h"

namespace globespin {

struct ShownGif {
  std::vector<gif::Rgb> palette;  // the global colour table, if any
  std::vector<cv::Mat> frames;    // the screen after each frame, CV_8UC3 BGR
};

// Decodes the GIF in `bytes` (only read). The screen starts black; a frame's
// transparent pixels leave the screen as it was, and its disposal (to the
// background, black, or to the screen before it) applies before the next
// frame. Returns nothing when giflib cannot read the bytes or runs out of
// memory. May throw std::bad_alloc.
std::optional<ShownGif> DecodeGif(const std::vector<uint8_t>& bytes);

// A blue-green-red frame (CV_8UC3, only read) as the red-green-blue-alpha
// frame the GIF encoder takes (CV_8UC4, alpha opaque).
cv::Mat RgbaOf(const cv::Mat& frame);

// The GIF of `rgba` (frames as RgbaOf gives them, only read), each shown for
// `delay_ms` milliseconds: exactly the file the GIF export writes of them
// (gif/encode.h), encoded in memory. Returns nothing when the encoder
// fails, with errno ENOMEM when memory ran out.
std::optional<std::vector<uint8_t>> EncodeGifOf(
    const std::vector<cv::Mat>& rgba, int delay_ms);

// The mean over the frames of the RGB PSNR (export/frame_error.h) at which
// the GIF of `count` frames (CV_8UC3, only read) shows them: the GIF is
// `gif` when that is not null (only read), else encoded here (EncodeGifOf),
// and decoded as shown (DecodeGif). Returns nothing when either fails, with
// errno ENOMEM when memory ran out.
std::optional<double> GifPsnrOf(const cv::Mat* frames, int count, int delay_ms,
                                const std::vector<uint8_t>* gif = nullptr);

}  // namespace globespin

#endif  // GLOBESPIN_EXPORT_SHOWN_GIF_H_
