// Straightforward GIF encoders that the thumbnail encoder is measured
// against: libimagequant's own remapping with one palette for the animation
// or one palette per frame, written by giflib without further tricks.
#ifndef GLOBESPIN_BENCH_REFERENCE_ENCODERS_H_
#define GLOBESPIN_BENCH_REFERENCE_ENCODERS_H_

#include <cstdint>
#include <optional>
#include <vector>

#include "imgctl/gif_encode.h"

namespace globespin::bench {

std::optional<std::vector<uint8_t>> EncodeWithLibimagequant(
    const std::vector<imgctl::RgbaFrame>& frames, bool palette_per_frame,
    uint16_t delay);

}  // namespace globespin::bench

#endif  // GLOBESPIN_BENCH_REFERENCE_ENCODERS_H_
