// What a file's GPano properties (metadata/xmp.h) make of its run: where
// its image sits in the full panorama, and the heading the spin starts at.
//
// Placement. The six crop values must all be present and whole (an
// optional sign and decimal digits, with XML white space around them, and
// no more than 19 digits' worth: anything else, a fraction such as "4338.5"
// or "4338.0" included, is not whole), the sizes (FullPano*, CroppedArea-
// Image*) above 0 and CroppedAreaLeftPixels and CroppedAreaTopPixels at
// least 0. A file whose size differs from CroppedAreaImageWidthPixels x
// CroppedAreaImageHeightPixels (a resized copy) has every horizontal value
// scaled by its width / CroppedAreaImageWidthPixels and every vertical one
// by its height / CroppedAreaImageHeightPixels, each rounded to the nearest
// integer, halves away from zero (worked out exactly, in integers). The
// scaled values must then fit the file: its width no more than the full
// width, top + its height no more than the full height, left below the full
// width (its columns wrap round from there). Otherwise the file is used as
// stored, and the choice says why.
//
// Heading. h = InitialViewHeadingDegrees - PoseHeadingDegrees (0 when
// absent), brought into [0, 360) (fmod, then + 360 when negative), when
// both are numbers (a decimal number, its sign, fraction and exponent
// optional, finite); without InitialViewHeadingDegrees, or with a value
// that is not a number, h is 0. The spin's frame k is then at yaw
// 6k + h (animation/parameters.h), so that frame 0 faces the initial view:
// PoseHeadingDegrees is the compass heading of the full panorama's centre
// and headings grow to the right.
#ifndef GLOBESPIN_METADATA_GPANO_H_
#define GLOBESPIN_METADATA_GPANO_H_

#include <cstdint>
#include <optional>

#include "load/decoder.h"
#include "load/placement.h"
#include "metadata/xmp.h"

namespace globespin {

// Why the file is placed or not; the property at fault, where one is.
enum class PlacementReason {
  kPlaced,
  kNoXmp,          // the file has no XMP packet (or its format none)
  kXmpTooLarge,    // over kMaxMetadataBytes: not read
  kXmpUnreadable,  // the packet does not parse (GpanoValues::status)
  kNoGpano,        // none of the six crop values
  kIncomplete,     // some, not all: `property` is missing
  kNotWhole,       // `property` is not a whole number
  kNotPositive,    // the size `property` is not above 0
  kNegative,       // `property` (left or top) is below 0
  kDoesNotFit,     // the scaled values do not fit the file
};

struct PlacementChoice {
  PlacementReason reason = PlacementReason::kNoXmp;
  std::optional<GpanoProperty> property;
  Placement placement;  // when kPlaced, in the file's pixels
};

enum class HeadingReason {
  kApplied,  // h from the values (0 and up, below 360)
  kNoXmp,    // as for the placement
  kXmpTooLarge,
  kXmpUnreadable,
  kNoInitialView,  // no InitialViewHeadingDegrees
  kNotANumber,     // `property` is not a number
};

struct HeadingChoice {
  HeadingReason reason = HeadingReason::kNoXmp;
  std::optional<GpanoProperty> property;
  double degrees = 0;  // h; 0 unless kApplied
};

// The file's GPano properties: parsed from `metadata`'s XMP packet.
struct GpanoReading {
  bool has_xmp = false;
  bool xmp_dropped = false;
  GpanoValues values;
};
GpanoReading ReadGpano(const ImageMetadata& metadata);

// Where a file of `width` x `height` sits, as `gpano` says.
PlacementChoice ChoosePlacement(const GpanoReading& gpano, uint64_t width,
                                uint64_t height);

// The heading `gpano` gives.
HeadingChoice ChooseHeading(const GpanoReading& gpano);

}  // namespace globespin

#endif  // GLOBESPIN_METADATA_GPANO_H_
