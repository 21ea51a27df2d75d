// The colour conversion, kept in a plugin of its own (libglobespin_colour.so),
// so that littleCMS is mapped only when --srgb meets an embedded profile,
// not on every run. The plugin is built with the program, by the same
// compiler: the interface below is C++.
//
// The transform goes from the embedded RGB profile to littleCMS's built-in
// sRGB (cmsCreate_sRGBProfile), perceptual intent, 8 bits a channel in
// blue-green-red order, with littleCMS's default optimisation: what
// cmsCreateTransform(profile, TYPE_BGR_8, sRGB, TYPE_BGR_8,
// INTENT_PERCEPTUAL, 0) gives.
//
// An RGB profile that is sRGB as another tool wrote it is told, and not
// converted: a matrix-and-curves profile whose three colorants are within
// kSrgbColorantTolerance of the built-in sRGB's in every XYZ component and
// whose three tone curves give, for every 8-bit input, a 16-bit output
// within kSrgbCurveTolerance of sRGB's curve (a quarter of an 8-bit step).
// Converting such a profile could only move a few values by a rounding; the
// frames of an sRGB file stay the same bytes.
#ifndef GLOBESPIN_COLOUR_COLOUR_PLUGIN_H_
#define GLOBESPIN_COLOUR_COLOUR_PLUGIN_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace globespin {

inline constexpr double kSrgbColorantTolerance = 0.001;
inline constexpr int kSrgbCurveTolerance = 64;
// The most of a profile's description kept, in bytes.
inline constexpr size_t kMaxProfileDescriptionBytes = 256;

// What the plugin made of a profile.
enum class ProfileKind {
  kRgb,         // an RGB profile, with its transform
  kSrgb,        // sRGB (see above): no transform
  kGrey,        // a grey profile
  kCmyk,        // a CMYK profile
  kOther,       // another colour space (Lab, YCbCr, ...)
  kUnopenable,  // littleCMS cannot open it or make a transform from it
};

// A transform to sRGB. Apply may be called from several threads at once.
class SrgbTransform {
 public:
  virtual ~SrgbTransform() = default;
  // Converts `pixels` blue-green-red pixels of 8 bits a channel from
  // `input` into `output` (which must not overlap it). Throws nothing.
  virtual void Apply(const uint8_t* input, uint8_t* output,
                     size_t pixels) const noexcept = 0;
};

struct ProfileReading {
  ProfileKind kind = ProfileKind::kUnopenable;
  // The profile's description (its 'desc' tag, in English where it has
  // several), at most kMaxProfileDescriptionBytes; empty when it has none.
  std::string description;
  std::unique_ptr<SrgbTransform> transform;  // when kind is kRgb
};

}  // namespace globespin

// The plugin's one entry point: reads the ICC profile of `bytes` bytes at
// `profile` and sets `*reading`. littleCMS's errors are not printed.
// Returns 0, or 1 when memory ran out (`*reading` is then left as it was).
// Throws nothing.
extern "C" int globespin_read_profile(
    const void* profile, size_t bytes,
    globespin::ProfileReading* reading) noexcept;

#endif  // GLOBESPIN_COLOUR_COLOUR_PLUGIN_H_
