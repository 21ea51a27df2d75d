// The choice of setting: which palette, lossy threshold and use of the
// screen suit an input, by trial encodes of a sample of its frames.
#ifndef GLOBESPIN_GIF_SETTING_CHOICE_H_
#define GLOBESPIN_GIF_SETTING_CHOICE_H_

#include <cstddef>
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
  bool keep = true;  // pixels may keep the screen
};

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
