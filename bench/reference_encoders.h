// Straightforward GIF encoders that the thumbnail encoder is measured
// against: libimagequant's own remapping with one palette for the animation
// or one palette per frame, written by giflib without further tricks.
#ifndef GLOBESPIN_BENCH_REFERENCE_ENCODERS_H_
#define GLOBESPIN_BENCH_REFERENCE_ENCODERS_H_

#include <cstdint>
#include <optional>
#include <vector>

#include "gif/encode.h"

namespace globespin::bench {

// Quantises `frames` with libimagequant to at most `max_colors` colours (one
// palette for the animation, or one per frame), remaps them with
// `dithering` (0 to 1) and writes them with giflib, every frame whole.
std::optional<std::vector<uint8_t>> EncodeWithLibimagequant(
    const std::vector<gif::RgbaFrame>& frames, bool palette_per_frame,
    uint16_t delay, int max_colors = 256, float dithering = 1.0f);

}  // namespace globespin::bench

#endif  // GLOBESPIN_BENCH_REFERENCE_ENCODERS_H_
