/*
 * Turns GPano text into two separate decisions: where an image sits in its panorama, and the
 * heading the spin starts at. ReadGpano parses the packet once; ChoosePlacement and ChooseHeading
 * then take its result in either order and share no state. Both ask PacketProblem first, convert
 * the text strictly, and leave through Refused with the reason of the earliest failed check, so
 * bad input shows up in the returned choice.
 */
#include "metadata/gpano.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <system_error>

namespace globespin {
namespace {

using P = GpanoProperty;

// ChoosePlacement reads its values by index in this order, which also decides the property named
// when several fail the same check.
constexpr P kCrop[] = {
    P::kFullPanoWidthPixels,         P::kFullPanoHeightPixels,
    P::kCroppedAreaImageWidthPixels, P::kCroppedAreaImageHeightPixels,
    P::kCroppedAreaLeftPixels,       P::kCroppedAreaTopPixels};
// kCrop's sizes come first, then left and top.
constexpr size_t kSizes = 4;

std::string_view TrimXmlSpace(std::string_view text) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
  };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// A whole number: an optional sign and decimal digits, within int64_t.
std::optional<int64_t> Whole(std::string_view text) {
  text = TrimXmlSpace(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  constexpr uint64_t kLargest = uint64_t{INT64_MAX};
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Keeps value at or below 2^63, one above INT64_MAX. After 922337203685477580 a digit 8
    // passes, as (2^63 - 8) / 10 equals it, but 9 lowers the limit to 922337203685477579 and is
    // refused.
    if (value > (kLargest + 1 - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (value > kLargest + (negative ? 1 : 0)) return std::nullopt;
  // Subtracting in uint64_t wraps instead of overflowing, so even 2^63, which only a minus sign
  // lets through, becomes INT64_MIN.
  return negative ? static_cast<int64_t>(0 - value)
                  : static_cast<int64_t>(value);
}

// A finite decimal number: an optional sign, digits with an optional
// fraction, an optional exponent.
std::optional<double> Number(std::string_view text) {
  text = TrimXmlSpace(text);
  // from_chars takes no leading plus, so it is removed here; the check after it keeps "+-5" from
  // being read as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  // from_chars would also take "inf", "nan" and their kind: only digits,
  // a point, an exponent and signs are numbers here.
  for (const char c : text) {
    if ((c < '0' || c > '9') && c != '.' && c != 'e' && c != 'E' && c != '-' &&
        c != '+') {
      return std::nullopt;
    }
  }
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // Leftover text is refused too: "1.5.2" stops at the second point. Empty text and "1e999" come
  // back as errors.
  if (error != std::errc() || stop != end || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

// round(value x file / crop), halves away from zero, for value >= 0 and
// file, crop > 0; UINT64_MAX where that is larger.
uint64_t Scaled(int64_t value, uint64_t file, int64_t crop) {
  // Adding half the divisor first does the rounding: 5 x 1 / 2 becomes (10 + 2) / 4 = 3. With
  // value and crop below 2^63 and file below 2^64, the sum stays under 2^128.
  const unsigned __int128 twice =
      2 * static_cast<unsigned __int128>(value) * file +
      static_cast<uint64_t>(crop);
  const unsigned __int128 scaled =
      twice / (2 * static_cast<unsigned __int128>(crop));
  return scaled > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(scaled);
}

// Why `gpano` gives no values at all, as either choice's reason (each has
// the same three), or nullopt when it gives them.
template <typename Reason>
std::optional<Reason> PacketProblem(const GpanoReading& gpano) {
  if (!gpano.has_xmp) {
    return gpano.xmp_dropped ? Reason::kXmpTooLarge : Reason::kNoXmp;
  }
  if (gpano.values.status != XmpStatus::kOk) return Reason::kXmpUnreadable;
  return std::nullopt;
}

// `*choice` with `reason` and `property`.
template <typename Choice, typename Reason>
Choice Refused(Choice* choice, Reason reason, std::optional<P> property) {
  choice->reason = reason;
  choice->property = property;
  return *choice;
}

}  // namespace

GpanoReading ReadGpano(const ImageMetadata& metadata) {
  GpanoReading reading;
  reading.has_xmp = !metadata.xmp.empty();
  reading.xmp_dropped = metadata.xmp_dropped;
  // Without a packet, values stays at kOk and empty, so has_xmp must be tested before
  // values.status.
  if (reading.has_xmp) reading.values = ReadGpanoValues(metadata.xmp);
  return reading;
}

// Each check passes over all six values before the next begins, so a missing property is reported
// ahead of a malformed one.
PlacementChoice ChoosePlacement(const GpanoReading& gpano, uint64_t width,
                                uint64_t height) {
  PlacementChoice choice;
  auto refuse = [&choice](PlacementReason reason,
                          std::optional<P> property = std::nullopt) {
    return Refused(&choice, reason, property);
  };
  if (const auto problem = PacketProblem<PlacementReason>(gpano)) {
    return refuse(*problem);
  }
  size_t present = 0;
  for (const P p : kCrop) present += gpano.values[p].has_value();
  if (present == 0) return refuse(PlacementReason::kNoGpano);
  int64_t values[std::size(kCrop)];
  for (size_t i = 0; i < std::size(kCrop); ++i) {
    if (!gpano.values[kCrop[i]]) {
      return refuse(PlacementReason::kIncomplete, kCrop[i]);
    }
  }
  for (size_t i = 0; i < std::size(kCrop); ++i) {
    const std::optional<int64_t> whole = Whole(*gpano.values[kCrop[i]]);
    if (!whole) return refuse(PlacementReason::kNotWhole, kCrop[i]);
    values[i] = *whole;
  }
  // Must come before Scaled, which divides by the crop sizes and casts values to unsigned.
  for (size_t i = 0; i < std::size(kCrop); ++i) {
    if (i < kSizes && values[i] <= 0) {
      return refuse(PlacementReason::kNotPositive, kCrop[i]);
    }
    if (i >= kSizes && values[i] < 0) {
      return refuse(PlacementReason::kNegative, kCrop[i]);
    }
  }
  // A 2000 x 1000 file with full size 8000 x 4000, crop 4000 x 2000, left 2000 and top 1000 gives
  // 4000 x 2000 at 1000, 500.
  const int64_t crop_width = values[2], crop_height = values[3];
  const Placement placement{Scaled(values[0], width, crop_width),
                            Scaled(values[1], height, crop_height),
                            Scaled(values[4], width, crop_width),
                            Scaled(values[5], height, crop_height)};
  if (!PlacementFits(placement, width, height)) {
    return refuse(PlacementReason::kDoesNotFit);
  }
  choice.reason = PlacementReason::kPlaced;
  choice.placement = placement;
  return choice;
}

HeadingChoice ChooseHeading(const GpanoReading& gpano) {
  HeadingChoice choice;
  auto refuse = [&choice](HeadingReason reason,
                          std::optional<P> property = std::nullopt) {
    return Refused(&choice, reason, property);
  };
  if (const auto problem = PacketProblem<HeadingReason>(gpano)) {
    return refuse(*problem);
  }
  const std::optional<std::string>& initial =
      gpano.values[P::kInitialViewHeadingDegrees];
  if (!initial) return refuse(HeadingReason::kNoInitialView);
  const std::optional<double> view = Number(*initial);
  if (!view) {
    return refuse(HeadingReason::kNotANumber, P::kInitialViewHeadingDegrees);
  }
  const std::optional<std::string>& pose_text =
      gpano.values[P::kPoseHeadingDegrees];
  // An absent pose counts as 0; one that is present but unreadable stays nullopt and is refused
  // below.
  const std::optional<double> pose = pose_text ? Number(*pose_text) : 0.0;
  if (!pose) return refuse(HeadingReason::kNotANumber, P::kPoseHeadingDegrees);
  const double difference = *view - *pose;
  // Two finite headings can still differ by infinity, such as 1e308 and -1e308, and fmod would
  // turn that into NaN.
  if (!std::isfinite(difference)) {
    return refuse(HeadingReason::kNotANumber, P::kInitialViewHeadingDegrees);
  }
  // fmod keeps the sign of its first argument: view 10 and pose 100 give -90, which becomes 270.
  double h = std::fmod(difference, 360.0);
  if (h < 0) h += 360;
  // A tiny negative remainder rounds up to 360; -0 becomes 0.
  if (h >= 360) h -= 360;
  choice.reason = HeadingReason::kApplied;
  choice.degrees = h + 0.0;
  return choice;
}

}  // namespace globespin
