// The limits in force on what an input may declare: the pixel ceiling and
// the decode budget, each from its environment variable. load/admission.h
// applies them.
#ifndef GLOBESPIN_LOAD_INPUT_LIMITS_H_
#define GLOBESPIN_LOAD_INPUT_LIMITS_H_

#include <cstddef>
#include <cstdint>
#include <optional>

#include "load/load_status.h"

namespace globespin {

inline constexpr char kMaxPixelsVariable[] = "GLOBESPIN_MAX_PIXELS";
inline constexpr uint64_t kDefaultMaxPixels = uint64_t{1} << 28;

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

// The limits a decode is held to.
struct InputLimits {
  uint64_t max_pixels = kDefaultMaxPixels;
  uint64_t max_decode_bytes = kDefaultMaxDecodeMegabytes << 20;
};

// MaxPixels() and MaxDecodeMegabytes() (in bytes), as set now.
InputLimits LimitsInForce();

// Whether `bytes` of address space can be had now (a limit on address
// space would refuse them); nothing stays reserved.
bool AddressSpaceCanBeHad(size_t bytes);

// What the general decoder holds for a whole image, in bytes a pixel: 8-bit
// samples, three at most.
inline constexpr uint64_t kWholeImageBytesPerPixel = 3;

// The most pixels the image library may decode under `limits`: the
// ceiling, or fewer when a whole image of kWholeImageBytesPerPixel bytes a
// pixel would be over the decode budget.
uint64_t ImageLibraryPixelLimit(const InputLimits& limits = LimitsInForce());

// Puts ImageLibraryPixelLimit() in the environment variables through which
// the image library limits what its decoders accept, so that the library's
// own reading of a header refuses an image over the ceiling or the budget
// before it allocates for it. The library reads them once, when its codec
// module is loaded, so this is called before that.
void SetImageLibraryLimit();

}  // namespace globespin

#endif  // GLOBESPIN_LOAD_INPUT_LIMITS_H_
