// The GIF89a file around the encoder's code streams: what the blocks are and
// in which order they come. Knows nothing of how the indices were chosen.
#ifndef GLOBESPIN_GIF_FILE_LAYOUT_H_
#define GLOBESPIN_GIF_FILE_LAYOUT_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "gif/colour.h"

namespace globespin::gif {

// The palette and, per frame, the LZW code stream of its indices.
struct Indexed {
  std::vector<Rgb> palette;
  std::vector<std::vector<uint8_t>> frames;
};

// Bits of a colour table with room for `entries` entries (1 to 8 for 1 to
// 256 entries).
int TableBits(int entries);

// The bytes of a file's blocks around its frames' code streams: all of the
// file of `frames` frames with a colour table of 2^table_bits entries but
// the codes and the length bytes of their sub-blocks.
size_t LayoutBytes(size_t frames, int table_bits);

// Lays out the GIF89a file: screen, global colour table of 2^table_bits
// entries (the palette, then black), the loop-forever block, then per frame
// its control block (`delay` hundredths of a second, disposal "leave in
// place", transparency from the second frame on unless `transparent` is -1),
// descriptor and code stream (minimum code size `code_bits`) in sub-blocks
// of at most 255 bytes, and the trailer. Reads `indexed`; returns the file's
// bytes (throws std::bad_alloc when memory runs out).
std::vector<uint8_t> LayOutGifFile(const Indexed& indexed, int width,
                                   int height, int transparent, int table_bits,
                                   int code_bits, uint16_t delay);

}  // namespace globespin::gif

#endif  // GLOBESPIN_GIF_FILE_LAYOUT_H_
