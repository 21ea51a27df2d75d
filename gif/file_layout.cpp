#include "gif/file_layout.h"

#include <algorithm>
#include <iterator>

namespace globespin::gif {
namespace {

// A 16-bit field, least significant byte first, as GIF stores them.
void PutWord(std::vector<uint8_t>& out, int v) {
  out.push_back(static_cast<uint8_t>(v & 255));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

// Bytes of the fixed blocks, for reserving the file's size up front.
// The signature (6) and the logical screen descriptor (7).
constexpr size_t kHeaderBytes = 6 + 7;
// The application extension that makes the animation loop: introducer,
// label, block size, "NETSCAPE2.0" (11), sub-block size, sub-block id, loop
// count (2) and terminator.
constexpr size_t kLoopBlockBytes = 3 + 11 + 5;
constexpr size_t kTrailerBytes = 1;
// Per frame: the graphic control extension (8), the image descriptor (10)
// and the minimum code size (1).
constexpr size_t kFrameHeadBytes = 8 + 10 + 1;

}  // namespace

int TableBits(int entries) {
  int bits = 1;
  while ((1 << bits) < entries) ++bits;
  return bits;
}

size_t LayoutBytes(size_t frames, int table_bits) {
  // Per frame, its head and the terminator of its code blocks.
  return kHeaderBytes + 3 * (size_t{1} << table_bits) + kLoopBlockBytes +
         kTrailerBytes + frames * (kFrameHeadBytes + 1);
}

std::vector<uint8_t> LayOutGifFile(const Indexed& indexed, int width,
                                   int height, int transparent, int table_bits,
                                   int code_bits, uint16_t delay) {
  size_t size = LayoutBytes(indexed.frames.size(), table_bits);
  for (const auto& codes : indexed.frames) {
    // The codes and one length byte per sub-block of 255 (the last one
    // partial at most: n / 255 + 1).
    size += codes.size() + codes.size() / 255 + 1;
  }
  static const uint8_t kHeader[] = {'G', 'I', 'F', '8', '9', 'a'};
  std::vector<uint8_t> out(std::begin(kHeader), std::end(kHeader));
  out.reserve(size);
  PutWord(out, width);
  PutWord(out, height);
  // Global table present, 8 bits of colour resolution, table size.
  out.push_back(static_cast<uint8_t>(0x80 | 7 << 4 | (table_bits - 1)));
  out.push_back(0);  // background
  out.push_back(0);  // aspect ratio
  for (int i = 0; i < 1 << table_bits; ++i) {
    const Rgb c = i < static_cast<int>(indexed.palette.size())
                      ? indexed.palette[i]
                      : Rgb{0, 0, 0};
    out.insert(out.end(), {c.r, c.g, c.b});
  }
  static const uint8_t kLoop[] = {0x21, 0xFF, 11,  'N', 'E', 'T', 'S',
                                  'C',  'A',  'P', 'E', '2', '.', '0',
                                  3,    1,    0,   0,   0};
  static_assert(sizeof kLoop == kLoopBlockBytes);
  out.insert(out.end(), std::begin(kLoop), std::end(kLoop));
  for (size_t k = 0; k < indexed.frames.size(); ++k) {
    // Graphic control: disposal "leave in place", and from the second frame
    // on a transparent index for pixels that keep the screen.
    const bool keeps = k > 0 && transparent >= 0;
    out.insert(out.end(),
               {0x21, 0xF9, 4, static_cast<uint8_t>(1 << 2 | keeps)});
    PutWord(out, delay);
    out.push_back(keeps ? static_cast<uint8_t>(transparent) : 0xFF);
    out.push_back(0);
    out.push_back(0x2C);  // image descriptor: the whole screen, no local table
    PutWord(out, 0);
    PutWord(out, 0);
    PutWord(out, width);
    PutWord(out, height);
    out.push_back(0);
    out.push_back(static_cast<uint8_t>(code_bits));
    const std::vector<uint8_t>& codes = indexed.frames[k];
    for (size_t at = 0; at < codes.size(); at += 255) {
      const size_t n = std::min<size_t>(255, codes.size() - at);
      out.push_back(static_cast<uint8_t>(n));
      out.insert(out.end(), codes.begin() + at, codes.begin() + at + n);
    }
    out.push_back(0);
  }
  out.push_back(0x3B);
  return out;
}

}  // namespace globespin::gif
