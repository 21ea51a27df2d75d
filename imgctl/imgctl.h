// A small image-control layer: device-independent bitmaps in, an animated GIF
// file out.
//
// It is the seam between the export (export/gif_export.h), which knows the
// frames, and the writer, which knows GIF files. The export speaks only these
// three operations and the bitmap records below, a format that ties neither
// side to an image library, so the writer behind them can be replaced without
// touching the export. This layer only keeps the bitmaps and hands them on:
// the GIF encoder is gif/encode.h, the file is written by
// file/atomic_file.h. Bitmaps are stored bottom-up, as the format has it;
// this layer turns them into the top-down RGBA the encoder reads as soon as
// it receives them.
//
// Three operations, used in this order by the export:
//   CreateBitmap     makes a bitmap handle from a BITMAPINFO record and a
//                    buffer of bottom-up 24-bit pixels;
//   WriteAnimatedGif writes all handles, in order, as one looping GIF (of
//                    at most a given number of bytes when asked);
//   ReleaseBitmap    frees a handle.
// Handles own a copy of their pixels: the caller's buffer may be freed as soon
// as CreateBitmap returns. All operations may be called from any thread.
#ifndef GLOBESPIN_IMGCTL_IMGCTL_H_
#define GLOBESPIN_IMGCTL_IMGCTL_H_

#include <cstdint>

namespace globespin::imgctl {

// The bitmap header records, laid out as in the device-independent bitmap
// format (little-endian, no padding).
struct BitmapInfoHeader {
  uint32_t biSize;
  int32_t biWidth;
  int32_t biHeight;  // positive: rows bottom-up; negative: top-down
  uint16_t biPlanes;
  uint16_t biBitCount;
  uint32_t biCompression;
  uint32_t biSizeImage;
  int32_t biXPelsPerMeter;
  int32_t biYPelsPerMeter;
  uint32_t biClrUsed;
  uint32_t biClrImportant;
};
struct RgbQuad {
  uint8_t rgbBlue;
  uint8_t rgbGreen;
  uint8_t rgbRed;
  uint8_t rgbReserved;
};
struct BitmapInfo {
  BitmapInfoHeader bmiHeader;
  RgbQuad bmiColors[1];
};
static_assert(sizeof(BitmapInfoHeader) == 40);
static_assert(sizeof(BitmapInfo) == 44);

inline constexpr uint32_t kBiRgb = 0;

// Bytes per row of a 24-bit bitmap `width` pixels wide: 3 x width rounded up
// to a multiple of 4.
inline constexpr uint64_t DibRowBytes(uint32_t width) {
  return (uint64_t{width} * 3 + 3) & ~uint64_t{3};
}

struct Bitmap;
using BitmapHandle = Bitmap*;

// Makes a bitmap from `info` (24 bits per pixel, uncompressed, one plane,
// positive width) and `pixels` (|biHeight| rows of DibRowBytes(biWidth)
// bytes, blue-green-red). Reads both before it returns. Returns nullptr when
// the header is not of that form, the image is larger than 2^28 pixels, or
// memory runs out (errno is then ENOMEM).
BitmapHandle CreateBitmap(const BitmapInfo* info, const void* pixels);

// What a write is asked besides its frames.
struct AnimationOptions {
  // The most bytes the file may have (0: as many as it takes); the encoder
  // then spends its colours and its loss to fit (gif/encode.h).
  uint64_t max_bytes = 0;
};

// Writes `count` bitmaps (at least 1, all of one size) as an animated GIF
// that loops forever, each frame shown for `delay` hundredths of a second,
// as `options` asks (null: the defaults). The file appears at `path`
// complete or not at all: it is written to a temporary file in the same
// directory and renamed over `path` (a symbolic link there is replaced, not
// followed). Returns nonzero when the file has been written; 0 on any
// failure (bad arguments, a null or unknown handle, sizes that differ, no
// file within options->max_bytes, an I/O error), leaving no temporary file
// behind and whatever was at `path` untouched; errno is then ENOMEM when
// memory (or a thread) ran out, EMFILE or ENFILE when descriptors did,
// EMSGSIZE when the file cannot be made that small.
int WriteAnimatedGif(const char* path, const BitmapHandle* handles, int count,
                     uint16_t delay, const AnimationOptions* options);

// Frees a bitmap made by CreateBitmap. A null or unknown handle is ignored.
void ReleaseBitmap(BitmapHandle handle);

}  // namespace globespin::imgctl

#endif  // GLOBESPIN_IMGCTL_IMGCTL_H_
