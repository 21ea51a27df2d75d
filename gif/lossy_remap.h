// The lossy remap: frames to palette indices, one LZW string at a time, each
// pixel free to take any entry not much farther from its colour than the
// nearest, so that the strings the LZW table already holds can be reused.
//
// Each pixel may take any entry no more than the lossy threshold farther
// from its true colour than the nearest entry (or than the colour on
// screen), or the transparent index when the screen is that near. A bounded
// search of the LZW table from the pixel on finds the strings whose every
// pixel takes such an index, and the one coded is the one worth most: its
// length times what a pixel has lately cost to code (a code's worth of
// rd_lambda per byte, plus the error beyond the nearest colours, per pixel),
// less its own error beyond the nearest colours. Long strings win unless
// their error outweighs the codes they save. With a threshold of 0 a pixel
// takes its nearest colour, or keeps the screen when that is within
// keep_bias as near.
#ifndef GLOBESPIN_GIF_LOSSY_REMAP_H_
#define GLOBESPIN_GIF_LOSSY_REMAP_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "gif/colour_search.h"
#include "gif/encode.h"
#include "gif/file_layout.h"

namespace globespin::gif {

// What a range of frames is mapped with.
struct RemapInputs {
  // Frames [begin, end) of `frames` are mapped in order; the first of them
  // shows all its pixels (nothing is kept from before it), so ranges can be
  // mapped independently.
  const std::vector<RgbaFrame>& frames;
  size_t begin;
  size_t end;
  // The index that keeps the colour on screen: one past the palette.
  uint8_t transparent;
  // The LZW minimum code size of the frames' code streams.
  int bits_per_pixel;
  // Read: lossy_threshold (below 2^30), keep_screen, keep_bias, rd_lambda,
  // search_visits.
  const EncodeOptions& options;
};

// Maps the range `in` describes with the palette `out.palette`, writing each
// frame's code stream to out.frames[k] (which must exist). `candidates` are
// those of out.palette with a slack of at least the lossy threshold (other
// threads may search them at the same time); cells missing from them are
// made. Ranges
// mapped at once on several threads write distinct frames of `out` and read
// its palette only. Adds the squared error of every pixel shown to
// `*squared_error` when it is given. Throws std::bad_alloc when memory runs
// out.
void RemapRange(const RemapInputs& in, Candidates& candidates, Indexed& out,
                int64_t* squared_error = nullptr);

// Maps all frames with `palette`: the two halves of the animation on two
// threads sharing one set of candidates, the first frame of the second half
// shown whole. Returns the palette and the frames' code streams.
Indexed Remap(const std::vector<RgbaFrame>& frames, std::vector<Rgb> palette,
              uint8_t transparent, int bits_per_pixel,
              const EncodeOptions& options);

}  // namespace globespin::gif

#endif  // GLOBESPIN_GIF_LOSSY_REMAP_H_
