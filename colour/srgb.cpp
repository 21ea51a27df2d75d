/*
 * Has the colour plugin read an image's embedded profile, maps the kind it finds to a reason, and
 * rewrites the frames only when that reason is kConverted. An image without a profile returns
 * before the plugin is asked for. A plugin that cannot be loaded is told in the outcome, while a
 * reading that runs out of memory throws.
 */
#include "colour/srgb.h"

#include <new>
#include <utility>

#include "colour/colour_plugin.h"
#include "load/plugin_loader.h"

namespace globespin {
namespace {

using ReadFunction = decltype(&globespin_read_profile);

// The colour plugin: littleCMS maps about 1 MB here.
Plugin colour_plugin{GLOBESPIN_COLOUR_PLUGIN_NAME,
                     GLOBESPIN_COLOUR_PLUGIN_INSTALL_PATH,
                     "globespin_read_profile", size_t{16} << 20, nullptr};

// A kind without a row here would leave the reason at its default, kNoProfile.
constexpr std::pair<ProfileKind, ColourReason> kKinds[] = {
    {ProfileKind::kRgb, ColourReason::kConverted},
    {ProfileKind::kSrgb, ColourReason::kSrgb},
    {ProfileKind::kGrey, ColourReason::kGreyProfile},
    {ProfileKind::kCmyk, ColourReason::kCmykProfile},
    {ProfileKind::kOther, ColourReason::kOtherProfile},
    {ProfileKind::kUnopenable, ColourReason::kUnopenable},
};

}  // namespace

ColourOutcome ConvertFramesToSrgb(const ImageMetadata& metadata,
                                  std::vector<cv::Mat>* frames) {
  ColourOutcome outcome;
  if (metadata.icc.empty()) {
    outcome.reason = metadata.icc_dropped ? ColourReason::kProfileTooLarge
                                          : ColourReason::kNoProfile;
    return outcome;
  }
  LoadStatus status = LoadStatus::kNoDecoder;
  const auto read =
      reinterpret_cast<ReadFunction>(PluginEntry(&colour_plugin, &status));
  if (!read) {
    outcome.reason = ColourReason::kNoColourModule;
    // kNoDecoder is told by the reason alone, and the status stays kOk.
    if (status != LoadStatus::kNoDecoder) outcome.status = status;
    return outcome;
  }
  ProfileReading reading;
  if (read(metadata.icc.data(), metadata.icc.size(), &reading) != 0) {
    throw std::bad_alloc();
  }
  outcome.description = std::move(reading.description);
  for (const auto& [kind, reason] : kKinds) {
    if (reading.kind == kind) outcome.reason = reason;
  }
  // Also guards the loop below: the transform is set only for kRgb.
  if (outcome.reason != ColourReason::kConverted) return outcome;
  for (cv::Mat& frame : *frames) {
    // Apply's input and output must not overlap, so each frame is converted from a copy.
    const cv::Mat input = frame.clone();
    for (int y = 0; y < frame.rows; ++y) {
      reading.transform->Apply(input.ptr<uint8_t>(y), frame.ptr<uint8_t>(y),
                               static_cast<size_t>(frame.cols));
    }
  }
  return outcome;
}

}  // namespace globespin
