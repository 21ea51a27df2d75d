// The choice of setting: which palette, lossy threshold and use of the
// screen suit an input, by trial encodes of a sample of its frames.
#ifndef GLOBESPIN_GIF_SETTING_CHOICE_H_
#define GLOBESPIN_GIF_SETTING_CHOICE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "gif/colour.h"
#include "gif/colour_search.h"
#include "gif/encode.h"

namespace globespin::gif {

// The palette sizes and lossy thresholds a per-input choice tries. 255 is
// the most a table of 256 entries holds beside the transparent index; each
// smaller size, with that index, fills a table half as large (one bit less
// per index). The thresholds are squared distances beyond the nearest entry:
// 0 maps every pixel to its nearest colour, and each step about doubles the
// last (160 lets a single channel stray by about 13 of its 255 levels).
inline constexpr int kPaletteSizes[] = {255, 127, 63};
inline constexpr int kThresholds[] = {0, 30, 80, 160};

struct Setting {
  size_t palette = 0;  // of the palettes tried
  int threshold = 0;
  bool keep = true;   // pixels may keep the screen
  int rd_lambda = 0;  // what a byte of code is worth (0: the options' own)
};

// Frames to try settings on: the middle `rows` rows of `run` consecutive
// frames from every `stride`-th frame on, mapped as one range (each frame
// showing what the one before it left) or in ranges of `run` frames (the
// first of each shown whole). The views point into `frames`.
struct Trial {
  Trial(const std::vector<RgbaFrame>& frames, size_t stride, size_t run,
        int rows, bool one_range);
  std::vector<RgbaFrame> views;
  std::vector<size_t> starts;  // of each range, and the end
};

// Every 10th frame whole, each a range of its own: what a file's bytes are
// predicted from under a budget (gif/budget_choice.h). Their code bytes are
// about a tenth of the file's at every setting.
Trial WholeTrial(const std::vector<RgbaFrame>& frames);

// What mapping a trial with a setting gave: the squared error of its pixels,
// in all and per range, and the bytes of its codes.
struct TrialOutcome {
  int64_t squared_error = 0;
  std::vector<int64_t> range_errors;
  size_t code_bytes = 0;
};

// Maps `trial` with `palette` (its candidates `candidates`, with a slack of
// at least the setting's threshold), the setting's threshold, use of the
// screen and rd_lambda, and the LZW minimum code size `code_bits`. Throws
// std::bad_alloc when memory runs out.
TrialOutcome RunTrial(const Trial& trial, const std::vector<Rgb>& palette,
                      const Setting& setting, int code_bits,
                      const EncodeOptions& options, Candidates& candidates);

// The palette, threshold and use of the screen of least rate-distortion
// cost (squared error plus options.rd_lambda per byte) on trials, found in
// three steps: the palette at the middle threshold on the middle rows of
// every n-th frame, then the threshold with that palette, then whether
// pixels keep the screen, on pairs of consecutive frames (the only frames
// where keeping the screen shows what it costs and saves). The only ones,
// with options.keep_screen, when there is nothing to choose from. Leaves in
// `chosen` the candidates of the chosen palette that the trials made (with
// a slack of the highest threshold; null when there were no trials). Throws
// std::bad_alloc when memory runs out.
Setting ChooseSetting(const std::vector<RgbaFrame>& frames,
                      const std::vector<std::vector<Rgb>>& palettes,
                      const std::vector<int>& thresholds,
                      const EncodeOptions& options,
                      std::unique_ptr<Candidates>& chosen);

}  // namespace globespin::gif

#endif  // GLOBESPIN_GIF_SETTING_CHOICE_H_
