// The GIF encoder: an animation's RGBA frames in, the bytes of a looping
// GIF89a file out, in memory. This header is its entry point; the stages
// live in a file each, and run in this order:
//
//   1. Palettes (gif/palette.h). libimagequant quantises three palettes for
//      the whole animation, of 255, 127 and 63 colours, from a sample of the
//      frames (the first on this thread, the two others beside it).
//   2. Choice of setting (gif/setting_choice.h). Trial encodes choose the
//      palette, then the lossy threshold (0, 30, 80 or 160), by squared
//      error plus rd_lambda per byte of code, on the middle half of the rows
//      of every 15th frame; then whether pixels may keep the colour on screen
//      (the transparent index), trying both on the middle quarter of those
//      frames and the frames after them.
//   3. Refinement (gif/palette.h). The chosen palette is moved by a Lloyd
//      iteration to the means of the colours nearest its entries.
//   4. Lossy remap (gif/lossy_remap.h). Each frame is mapped one LZW string
//      at a time: a pixel may take any entry at most the threshold farther
//      from its colour than the nearest, or keep the screen; a bounded search
//      of the LZW table finds the strings whose every pixel can be so coded,
//      and codes the one worth most. The two halves of the animation are
//      mapped on two threads.
//   5. File layout (gif/file_layout.h). The code streams, written by the LZW
//      coder (gif/lzw_encoder.h, the code stream giflib writes), go into the
//      GIF89a blocks.
//
// Which palette entries a pixel may take is the colour search
// (gif/colour_search.h), which stages 2 to 4 share. The colour search and
// the lossy remap use AVX2 where the processor has it
// (platform/vector_extensions.h), to the same bytes as without.
//
// Under a byte budget (EncodeOptions::max_bytes), when the file of the
// per-input setting does not fit, the choice is made again among smaller
// settings (gif/budget_choice.h), and stages 3 to 5 are run for each pick
// until a file fits.
#ifndef GLOBESPIN_GIF_ENCODE_H_
#define GLOBESPIN_GIF_ENCODE_H_

#include <cstdint>
#include <optional>
#include <vector>

namespace globespin::gif {

// One frame: width x height pixels, top row first, 4 bytes per pixel in
// red, green, blue, alpha order (alpha is ignored). The caller owns the
// pixels.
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
  // What a byte of code is worth in squared error (summed over the three
  // channels), in the choice of setting and in the lossy search.
  int rd_lambda = 100;
  int max_colors = 255;     // palette entries, plus one for transparency
  int quantize_speed = 10;  // libimagequant speed, 1 (slow) to 10
  // Low bits of each channel libimagequant ignores as it collects colours
  // (the refinement works on the exact colours afterwards).
  int quantize_posterization = 2;
  // The palettes are built from every n-th frame, and from every n-th row of
  // those when that still leaves plenty of pixels: the frames of one turn
  // share nearly all their colours, and the refinement sees more of them.
  int palette_frame_stride = 12;
  int palette_row_stride = 2;
  int refine_iterations = 1;    // Lloyd iterations on the palette
  int refine_frame_stride = 6;  // over every n-th frame
  // A pixel may take any palette entry at most this much farther from its
  // true colour (summed squared differences of red, green and blue) than the
  // nearest entry or the colour on screen; of the strings of the LZW table
  // that its pixels can so take, the one worth most at rd_lambda is coded.
  // Beyond 2^20 either way it acts as 2^20 (or -2^20).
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
  // The most bytes the file may have (0: as many as the setting takes).
  // With the setting chosen per input, the per-input setting's file when it
  // fits (the same bytes as without a budget), else the file of the
  // smaller setting gif/budget_choice.h chooses; with a fixed setting, its
  // file if it fits.
  uint64_t max_bytes = 0;
};

// Encodes the frames (at least one, all of one size, at most 65535 pixels
// on a side) as a GIF89a animation that loops forever, with one global
// palette and `delay` hundredths of a second per frame. Reads the frames
// only; may use one more thread (and runs on the calling thread alone when
// none can be started). Returns the file's bytes, or nothing when the
// frames are not of that form, quantisation or encoding fails, or no file
// within options.max_bytes can be made; errno is then ENOMEM when memory ran
// out, EFBIG when the budget cannot be met. Throws std::bad_alloc when
// memory runs out outside the quantiser.
std::optional<std::vector<uint8_t>> EncodeGifAnimation(
    const std::vector<RgbaFrame>& frames, uint16_t delay,
    const EncodeOptions& options = {});

}  // namespace globespin::gif

#endif  // GLOBESPIN_GIF_ENCODE_H_
