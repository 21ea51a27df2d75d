// Colour reduction and GIF encoding of an animation, in memory.
#ifndef GLOBESPIN_IMGCTL_GIF_ENCODE_H_
#define GLOBESPIN_IMGCTL_GIF_ENCODE_H_

#include <cstdint>
#include <optional>
#include <vector>

namespace globespin::imgctl {

// One frame: width x height pixels, top row first, 4 bytes per pixel in
// red, green, blue, alpha order (alpha is ignored).
struct RgbaFrame {
  int width = 0;
  int height = 0;
  const uint8_t* rgba = nullptr;
};

// How hard the encoder trades fidelity for size. The defaults are the ones
// the writer uses; the quality benchmark sweeps them.
struct EncodeOptions {
  int max_colors = 255;    // palette entries, plus one for transparency
  float dithering = 0.5f;  // libimagequant's dithering level, 0 to 1
  // A pixel whose displayed colour is within this distance (summed squared
  // differences of red, green, blue) of its true colour is left as it is
  // (transparent) in the next frame.
  int keep_threshold = 48;
  // A pixel takes its left neighbour's palette entry when that is within
  // this distance of its true colour, which lengthens runs for LZW.
  int run_threshold = 24;
  int quantize_speed = 4;  // libimagequant speed, 1 (slow) to 10
};

// Encodes the frames (at least one, all of one size) as a GIF89a animation
// that loops forever, with one global palette and `delay` hundredths of a
// second per frame. Returns the file's bytes, or nothing when quantisation
// or encoding fails.
std::optional<std::vector<uint8_t>> EncodeGifAnimation(
    const std::vector<RgbaFrame>& frames, uint16_t delay,
    const EncodeOptions& options = {});

}  // namespace globespin::imgctl

#endif  // GLOBESPIN_IMGCTL_GIF_ENCODE_H_
