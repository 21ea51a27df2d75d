// What an input may declare, checked from its header before any decoder
// allocates for it.
//
// Three rules. The ceiling: at most MaxPixels() pixels (2^28 unless the
// environment variable GLOBESPIN_MAX_PIXELS says otherwise). Work in
// proportion to the data: a file may declare at most kMaxPixelsPerByte pixels
// for every byte it holds. No complete colour PNG or progressive JPEG can
// pack more than about 345 pixels into a byte (deflate's limit of about
// 1,030:1 on three bytes a pixel; a progressive JPEG's first scan holds at
// least one bit for every 8x8 block of each of its three components at
// 4:2:0), and real panoramas hold one byte for every 2 to 60 pixels; files
// that declare more are headers whose data cannot fill them. The decode
// budget: what a decoder must hold at once (a lossless WebP's pixels, the
// strip or band of tiles libtiff reads for a TIFF, the whole image where
// the general decoder decodes it), beyond the rows being reduced and the
// working image, may take at most
// MaxDecodeBytes() (48 MB unless GLOBESPIN_MAX_DECODE_MB says otherwise).
// The sizes come from the decoder that will decode: libjpeg for JPEG,
// libpng for PNG, libwebp for WebP, libtiff for TIFF, the program's own
// decoders for BMP, PBM/PGM/PPM and Radiance HDR; and from the image
// library's own reading for PAM, which only the general decoder reads (see
// SetImageLibraryLimit).
#ifndef GLOBESPIN_LOAD_INPUT_LIMITS_H_
#define GLOBESPIN_LOAD_INPUT_LIMITS_H_

#include <cstddef>
#include <cstdint>
#include <optional>

#include "load/load_status.h"

namespace globespin {

inline constexpr char kMaxPixelsVariable[] = "GLOBESPIN_MAX_PIXELS";
inline constexpr uint64_t kDefaultMaxPixels = uint64_t{1} << 28;
inline constexpr uint64_t kMaxPixelsPerByte = 512;

inline constexpr uint64_t kMaxMaxPixels = uint64_t{1} << 40;

// The ceiling GLOBESPIN_MAX_PIXELS sets: kDefaultMaxPixels when it is not
// set, nullopt when it is set to anything but a whole number (digits alone)
// from 1 to kMaxMaxPixels. The loader then refuses to run (kBadMaxPixels).
std::optional<uint64_t> MaxPixelsSetting();

// The ceiling in force: MaxPixelsSetting(), or kDefaultMaxPixels when the
// setting is malformed.
uint64_t MaxPixels();

inline constexpr char kMaxDecodeMegabytesVariable[] = "GLOBESPIN_MAX_DECODE_MB";
inline constexpr uint64_t kDefaultMaxDecodeMegabytes = 48;

// The decode budget GLOBESPIN_MAX_DECODE_MB sets, in megabytes (2^20
// bytes): kDefaultMaxDecodeMegabytes when it is not set, nullopt when it is
// set to anything but a whole number from 1 to 2^20. The loader then
// refuses to run (kBadMaxDecodeMegabytes).
std::optional<uint64_t> MaxDecodeMegabytesSetting();

// The budget in force: MaxDecodeMegabytesSetting(), or
// kDefaultMaxDecodeMegabytes when it is malformed.
uint64_t MaxDecodeMegabytes();

// Whether a decoder that holds `bytes_per_pixel` bytes for each of
// `pixels` pixels at once stays within the decode budget: kOk, else
// kOverBudget.
[[nodiscard]] LoadStatus CheckDecodeBudget(uint64_t pixels,
                                           uint64_t bytes_per_pixel);

// Whether `bytes` of address space can be had now (a limit on address
// space would refuse them); nothing stays reserved.
bool AddressSpaceCanBeHad(size_t bytes);

// Width and height as a file's header declares them.
struct DeclaredSize {
  uint64_t width = 0, height = 0;
  uint64_t pixels() const { return width * height; }
};

// Both rules for an image of `size` in a file of `file_bytes` bytes: kOk,
// kTooLarge (over MaxPixels()) or kTooShort (more than kMaxPixelsPerByte
// pixels for each byte of the file).
[[nodiscard]] LoadStatus CheckDeclaredSize(DeclaredSize size,
                                           uint64_t file_bytes);

// What the general decoder holds for a whole image, in bytes a pixel: 8-bit
// samples, three at most.
inline constexpr uint64_t kWholeImageBytesPerPixel = 3;

// The most pixels the image library may decode: the ceiling, or fewer when
// a whole image of kWholeImageBytesPerPixel bytes a pixel would be over the
// decode budget.
uint64_t ImageLibraryPixelLimit();

// Puts ImageLibraryPixelLimit() in the environment variables through which
// the image library limits what its decoders accept, so that the library's
// own reading of a header refuses an image over the ceiling or the budget
// before it allocates for it. The library reads them once, when its codec
// module is loaded, so this is called before that.
void SetImageLibraryLimit();

}  // namespace globespin

#endif  // GLOBESPIN_LOAD_INPUT_LIMITS_H_
