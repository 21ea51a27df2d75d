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

}  // namespace globespin

#endif  // GLOBESPIN_EXPORT_SHOWN_GIF_H_
