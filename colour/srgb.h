// --srgb: the finished frames converted from the file's embedded colour
// profile to sRGB, through the colour plugin (colour/colour_plugin.h,
// littleCMS), loaded on the first profile met.
#ifndef GLOBESPIN_COLOUR_SRGB_H_
#define GLOBESPIN_COLOUR_SRGB_H_

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "load/decoder.h"
#include "load/load_status.h"

namespace globespin {

// What was done, and why.
enum class ColourReason {
  kConverted,        // from the embedded RGB profile to sRGB
  kSrgb,             // the profile is sRGB: nothing to convert
  kNoProfile,        // the file has none (or its format none)
  kProfileTooLarge,  // over kMaxMetadataBytes: not read
  kGreyProfile,      // a grey profile
  kCmykProfile,      // a CMYK profile
  kOtherProfile,     // a profile of another colour space
  kUnopenable,       // littleCMS cannot open it or make a transform from it
  kNoColourModule,   // the colour plugin is not installed
};

struct ColourOutcome {
  ColourReason reason = ColourReason::kNoProfile;
  // The embedded profile's description, when it has one that littleCMS
  // reads (colour/colour_plugin.h).
  std::string description;
  // kOk, or kOutOfMemory or kNoDescriptors when the plugin could not be
  // loaded for want of them (the frames are then unchanged).
  LoadStatus status = LoadStatus::kOk;
};

// Converts each of `*frames` (CV_8UC3, blue-green-red, continuous or not)
// in place from the profile of `metadata` to sRGB, when it is an RGB
// profile that is not sRGB already; otherwise leaves them unchanged. Says
// what it did. Throws std::bad_alloc.
ColourOutcome ConvertFramesToSrgb(const ImageMetadata& metadata,
                                  std::vector<cv::Mat>* frames);

}  // namespace globespin

#endif  // GLOBESPIN_COLOUR_SRGB_H_
