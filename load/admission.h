// The one admission of an image to decoding: every decoder hands its header
// facts to Admit() once, before it allocates anything for the image, and goes
// on only when it says kOk.
//
// The rules, in the order they are tried:
//   too small   under kWorkDivisor pixels wide or high (animation/
//               parameters.h): the working image would be empty;
//   too large   more pixels than the ceiling (InputLimits::max_pixels), or a
//               side over kMaxSide (the reduction's sizes are ints);
//   too short   more pixels for every byte of the file than the format's
//               data can hold (HeaderFacts::max_pixels_per_byte), or fewer
//               bytes than the header's own data needs
//               (HeaderFacts::least_file_bytes): a header whose data cannot
//               fill it;
//   over budget what the decoder must hold whole (HeaderFacts::whole_bytes),
//               or the rows it and the reduction hold (kRowBufferBytesPerPixel
//               for each pixel of a row), over the decode budget
//               (InputLimits::max_decode_bytes).
// No complete colour PNG or progressive JPEG can pack more than about 345
// pixels into a byte (deflate's limit of about 1,030:1 on three bytes a
// pixel; a progressive JPEG's first scan holds at least one bit for every
// 8x8 block of each of its three components at 4:2:0), and real panoramas
// hold one byte for every 2 to 60 pixels.
#ifndef GLOBESPIN_LOAD_ADMISSION_H_
#define GLOBESPIN_LOAD_ADMISSION_H_

#include <cstdint>

#include "load/input_limits.h"
#include "load/load_status.h"

namespace globespin {

inline constexpr uint64_t kMaxPixelsPerByte = 512;
inline constexpr uint64_t kMaxSide = uint64_t{1} << 29;
// The rows a decode holds beside the working image, in bytes for each pixel
// of a row: the reduction's ring of 64 rows of 3 bytes a pixel and a
// decoder's own few rows.
inline constexpr uint64_t kRowBufferBytesPerPixel = 256;

// a x b, or UINT64_MAX where that would overflow: for facts worked out from
// a header's fields before anything holds them to a bound.
constexpr uint64_t SaturatingProduct(uint64_t a, uint64_t b) {
  return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}
constexpr uint64_t SaturatingSum(uint64_t a, uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// What a decoder reads of an image from its header.
struct HeaderFacts {
  uint64_t width = 0, height = 0;
  // The samples a pixel of the decoder's rows carries: 1 (grey, repeated in
  // the working image's three channels) or 3 (blue, green, red).
  int channels = 3;
  // What the decoder must hold at once beyond its rows, in bytes: the whole
  // image (a lossless WebP's pixels, an interlaced PNG's passes, the image
  // the general decoder decodes) or the strip or band of tiles libtiff reads.
  uint64_t whole_bytes = 0;
  // The most pixels a complete file of the format holds for each of its
  // bytes; 0 for a format whose coding packs any number of pixels into a
  // few bytes (a lossless WebP's), which the budget bounds instead.
  uint64_t max_pixels_per_byte = kMaxPixelsPerByte;
  // The fewest bytes the file must hold for the data the header declares
  // (rows stored at fixed places; one byte for every 1,024 of a multi-scan
  // JPEG's coefficients); 0 when only the pixels-per-byte rule applies.
  uint64_t least_file_bytes = 0;

  uint64_t pixels() const { return SaturatingProduct(width, height); }
};

// Decides whether the image `facts` describes, in a file of `file_bytes`
// bytes, may be decoded under `limits`: kOk, else the first rule above that
// refuses it (kTooSmall, kTooLarge, kTooShort, kOverBudget). Reads nothing
// else; no overflow for any facts.
[[nodiscard]] LoadStatus Admit(const HeaderFacts& facts, uint64_t file_bytes,
                               const InputLimits& limits);

}  // namespace globespin

#endif  // GLOBESPIN_LOAD_ADMISSION_H_
