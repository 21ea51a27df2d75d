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
  // Whether the palette size, the lossy threshold and the use of the
  // transparent index are chosen per input (max_colors, lossy_threshold and
  // keep_screen are then ignored): of palettes of 255, 127 and 63 colours, a
  // ladder of thresholds, and keeping the screen or not, the setting of least
  // squared error plus rd_lambda per byte of code, tried on the middle half
  // of the rows of every 15th frame (keeping the screen: on the middle
  // quarter of those frames and the frames after them).
  bool choose_per_input = true;
  int rd_lambda = 100;
  int max_colors = 255;     // palette entries, plus one for transparency
  int quantize_speed = 10;  // libimagequant speed, 1 (slow) to 10
  // Low bits of each channel libimagequant ignores as it collects colours
  // (the refinement works on the exact colours afterwards).
  int quantize_posterization = 2;
  int palette_frame_stride = 12;  // the palette is built from every n-th frame
  int palette_row_stride = 2;     // and every n-th row of those, if large
  int refine_iterations = 1;      // Lloyd iterations on the palette
  int refine_frame_stride = 6;    // over every n-th frame
  // A pixel may take any palette entry at most this much farther from its
  // true colour (summed squared differences of red, green and blue) than the
  // nearest entry or the colour on screen; of the strings of the LZW table
  // that its pixels can so take, the one worth most at rd_lambda is coded.
  int lossy_threshold = 160;
  // Whether a pixel may keep the colour on screen (the transparent index).
  // When the setting is chosen per input this is ignored: the chosen
  // setting is tried with and without.
  bool keep_screen = true;
  // A pixel keeps the colour on screen (transparent) when that is at most
  // this much farther from its true colour than the nearest palette entry.
  int keep_bias = 8;
  // The most LZW table entries the search for one string visits: it bounds
  // the cost of a pixel whatever the frames hold.
  int search_visits = 192;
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
