// The palette of one frame of the animated WebP's lossless kind: as few
// colours as keep the frame within an error budget (the GIF's error on that
// frame), since the lossless coder spends its bits on how many colours a
// frame has and how they alternate, not on how close they are.
//
// The colours are found by merging: every pixel starts in the group of a
// starting palette entry (its nearest, in the caller's palette), each group
// stands for the rounded mean of its pixels, and the two groups whose merger
// costs least (Ward's criterion: the squared error the merger adds, in RGB
// and in luma, each as a share of its budget) are merged while the frame's
// error stays within both budgets. A round more moves each pixel to the
// nearest of the merged colours (among those near its own) and merges on;
// a round that would leave the budget is undone.
#ifndef GLOBESPIN_EXPORT_WEBP_PALETTE_H_
#define GLOBESPIN_EXPORT_WEBP_PALETTE_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "export/frame_error.h"
#include "gif/colour.h"

namespace globespin {

struct FramePalette {
  std::vector<gif::Rgb> colours;
  std::vector<uint8_t> index;  // per pixel, into colours
  FrameError error;            // of every pixel shown in its colour
};

// The palette of the `pixels` pixels at `rgba` (4 bytes a pixel, red, green,
// blue and an alpha that is ignored; only read), starting from the groups of
// `start` (per pixel, an index below 256) and merging within `budget` over
// `rounds` rounds (at least 1). The result's error is exact; it exceeds the
// budget only when the starting groups' own does (then nothing is merged).
// Throws std::bad_alloc when memory runs out.
FramePalette ReduceFramePalette(const uint8_t* rgba, size_t pixels,
                                const std::vector<uint8_t>& start,
                                const FrameError& budget, int rounds);

// A pixel's choice in a shaped frame: an index into the palette's colours,
// or kScreen, the colour already on screen there.
inline constexpr uint16_t kScreen = 256;

struct ShapedFrame {
  std::vector<uint16_t> choice;  // per pixel
  FrameError error;
};

// The frame's pixels (as for ReduceFramePalette, `width` x `height`, top
// row first) given choices the lossless coder codes in fewer bits: a pixel
// takes what the pixel on its left took, else what the pixel above took,
// else the colour on screen (`screen`, blue-green-red, or null before the
// first frame), whichever shows it no more than a threshold worse in RGB
// than its colour in `palette`, else that colour. The threshold is the
// largest of a ladder that keeps the frame within `budget`, searched from
// the step `*threshold` (the last frame's: consecutive frames need about
// the same), where the step found is left; when none is within it, the
// screen is taken only where it shows the pixel at least as well in RGB and
// in luma, and nothing else. Only reads its other arguments. Throws
// std::bad_alloc.
ShapedFrame ShapeFrame(const uint8_t* rgba, int width, int height,
                       const FramePalette& palette, const uint8_t* screen,
                       const FrameError& budget, int* threshold);

}  // namespace globespin

#endif  // GLOBESPIN_EXPORT_WEBP_PALETTE_H_
