// The animation's palettes: quantised by libimagequant from a sample of the
// frames, then (for the chosen one) refined by Lloyd iterations over more of
// them. One palette serves every frame: the frames of one turn of the globe
// share nearly all their colours.
#ifndef GLOBESPIN_GIF_PALETTE_H_
#define GLOBESPIN_GIF_PALETTE_H_

#include <memory>
#include <optional>
#include <vector>

#include "gif/colour.h"
#include "gif/colour_search.h"
#include "gif/encode.h"

namespace globespin::gif {

// One palette of at most each of `sizes` colours (in that order), each from
// a histogram of its own, of every options.palette_row_stride-th row (when
// the sample is large) of every options.palette_frame_stride-th frame, at
// options.quantize_speed and quantize_posterization. Reads the frames only.
// Returns nothing when libimagequant fails; errno is then ENOMEM if memory
// ran out.
std::optional<std::vector<std::vector<Rgb>>> BuildPalettes(
    const std::vector<RgbaFrame>& frames, const EncodeOptions& options,
    const std::vector<int>& sizes);

// Moves every palette entry to the mean of the colours nearest to it
// (`iterations` Lloyd iterations over every `stride`-th frame), which lowers
// the error of the remapped frames. Alternate frames are summed on two
// threads; the first iteration uses `made`, the candidates of the palette as
// it comes (made anew when null). An entry no colour is nearest to stays
// where it is.
void RefinePalette(const std::vector<RgbaFrame>& frames, size_t stride,
                   int iterations, std::unique_ptr<Candidates> made,
                   std::vector<Rgb>& palette);

}  // namespace globespin::gif

#endif  // GLOBESPIN_GIF_PALETTE_H_
