/*
 * Opens an ICC profile from memory with littleCMS, sorts it by colour space, and builds a
 * transform to sRGB for an RGB profile that is not sRGB already. Each reading works in a littleCMS
 * context of its own, which ends with the reading or passes into the transform it returns.
 * Failures to allocate travel as exceptions as far as the C entry point, which turns them into its
 * return code.
 */
#include "colour/colour_plugin.h"

#include <lcms2.h>

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <new>
#include <utility>

namespace globespin {
namespace {

// unique_ptr skips its deleter on null, so a failed create call leaves nothing to close.
struct ContextDeleter {
  void operator()(cmsContext context) const { cmsDeleteContext(context); }
};
struct ProfileDeleter {
  void operator()(void* profile) const { cmsCloseProfile(profile); }
};
struct TransformDeleter {
  void operator()(void* transform) const { cmsDeleteTransform(transform); }
};
using Context = std::unique_ptr<_cmsContext_struct, ContextDeleter>;
using Profile = std::unique_ptr<void, ProfileDeleter>;
using Transform = std::unique_ptr<void, TransformDeleter>;

// littleCMS's errors are not printed.
void Silent(cmsContext, cmsUInt32Number, const char*) {}

// Owns the context along with the transform, so it stays usable after Read has returned and closed
// both profiles.
class LcmsTransform final : public SrgbTransform {
 public:
  LcmsTransform(Context context, Transform transform)
      : context_(std::move(context)), transform_(std::move(transform)) {}
  // The transform's one-pixel cache is its own: one call at a time.
  void Apply(const uint8_t* input, uint8_t* output,
             size_t pixels) const noexcept override {
    const std::lock_guard<std::mutex> lock(mu_);
    cmsDoTransform(transform_.get(), input, output,
                   static_cast<cmsUInt32Number>(pixels));
  }

 private:
  Context context_;  // first: outlives the transform
  Transform transform_;
  mutable std::mutex mu_;
};

// Whether `profile` is sRGB as another tool wrote it (colour_plugin.h).
bool IsSrgb(cmsContext context, cmsHPROFILE profile) {
  if (!cmsIsMatrixShaper(profile)) return false;
  const Profile srgb(cmsCreate_sRGBProfileTHR(context));
  if (!srgb) return false;
  for (const cmsTagSignature tag :
       {cmsSigRedColorantTag, cmsSigGreenColorantTag, cmsSigBlueColorantTag}) {
    // Both pointers are to memory the profiles own: valid while they are open, and not freed here.
    const auto* own = static_cast<const cmsCIEXYZ*>(cmsReadTag(profile, tag));
    const auto* ref =
        static_cast<const cmsCIEXYZ*>(cmsReadTag(srgb.get(), tag));
    if (own == nullptr || ref == nullptr ||
        std::fabs(own->X - ref->X) > kSrgbColorantTolerance ||
        std::fabs(own->Y - ref->Y) > kSrgbColorantTolerance ||
        std::fabs(own->Z - ref->Z) > kSrgbColorantTolerance) {
      return false;
    }
  }
  // The curves are compared by what they give, since a table and a formula can describe the same
  // curve.
  for (const cmsTagSignature tag :
       {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag}) {
    const auto* own =
        static_cast<const cmsToneCurve*>(cmsReadTag(profile, tag));
    const auto* ref =
        static_cast<const cmsToneCurve*>(cmsReadTag(srgb.get(), tag));
    if (own == nullptr || ref == nullptr) return false;
    for (int v = 0; v < 256; ++v) {
      // Times 257 spreads 0..255 exactly over 0..65535: 255 gives 65535. A difference of 64 still
      // passes, 65 does not.
      const auto in = static_cast<cmsUInt16Number>(v * 257);
      if (std::abs(int{cmsEvalToneCurve16(own, in)} -
                   int{cmsEvalToneCurve16(ref, in)}) > kSrgbCurveTolerance) {
        return false;
      }
    }
  }
  return true;
}

// The profile's description, its control characters as '?'.
std::string Description(cmsHPROFILE profile) {
  // One byte over the limit, for the terminating zero.
  char text[kMaxProfileDescriptionBytes + 1] = {};
  if (cmsGetProfileInfoASCII(profile, cmsInfoDescription, "en", "US", text,
                             sizeof text) == 0) {
    return {};
  }
  std::string description(text);
  for (char& c : description) {
    // Without the cast, a byte such as 0xE9 would be -23 where char is signed, and pass for a
    // control character.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return description;
}

ProfileReading Read(const void* bytes, size_t size) {
  ProfileReading reading;
  // Declared before the profiles, so that they close first on an early return. On success it moves
  // into the transform and outlives them there.
  Context context(cmsCreateContext(nullptr, nullptr));
  if (!context) throw std::bad_alloc();
  cmsSetLogErrorHandlerTHR(context.get(), Silent);
  // littleCMS takes a 32-bit size, and the cast below would cut a larger one short. The reading
  // keeps its default kind, kUnopenable.
  if (size > UINT32_MAX) return reading;
  const Profile profile(cmsOpenProfileFromMemTHR(
      context.get(), bytes, static_cast<cmsUInt32Number>(size)));
  if (!profile) return reading;
  // Read before the kind is chosen, so that grey, CMYK and other profiles come back with their
  // description too.
  reading.description = Description(profile.get());
  switch (cmsGetColorSpace(profile.get())) {
    case cmsSigRgbData:
      break;
    case cmsSigGrayData:
      reading.kind = ProfileKind::kGrey;
      return reading;
    case cmsSigCmykData:
      reading.kind = ProfileKind::kCmyk;
      return reading;
    default:
      reading.kind = ProfileKind::kOther;
      return reading;
  }
  if (IsSrgb(context.get(), profile.get())) {
    reading.kind = ProfileKind::kSrgb;
    return reading;
  }
  const Profile srgb(cmsCreate_sRGBProfileTHR(context.get()));
  if (!srgb) throw std::bad_alloc();
  Transform transform(cmsCreateTransformTHR(context.get(), profile.get(),
                                            TYPE_BGR_8, srgb.get(), TYPE_BGR_8,
                                            INTENT_PERCEPTUAL, 0));
  // An RGB profile without a transform stays kUnopenable, but keeps its description.
  if (!transform) return reading;
  reading.kind = ProfileKind::kRgb;
  reading.transform =
      std::make_unique<LcmsTransform>(std::move(context), std::move(transform));
  return reading;
}

}  // namespace
}  // namespace globespin

extern "C" int globespin_read_profile(
    const void* profile, size_t bytes,
    globespin::ProfileReading* reading) noexcept {
  // An exception that left this noexcept function would end the program.
  try {
    *reading = globespin::Read(profile, bytes);
    return 0;
  } catch (...) {
    return 1;
  }
}
