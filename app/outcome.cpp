#include "app/outcome.h"

#include <charconv>
#include <cstdio>
#include <iterator>
#include <new>
#include <utility>

#include "app/json_text.h"

namespace globespin::app {
namespace {

// Each outcome's closing line (a printf format taking one string: the
// output path, the pixel limit or the decode budget), its code in a JSON
// record and its exit status. An output that could not be written has its
// row's line and code instead (thumbnail/output_formats.h).
struct OutcomeLine {
  ThumbnailStatus status;
  const char* format;
  const char* code;
  int exit_status;
};
constexpr OutcomeLine kOutcomeLines[] = {
    {ThumbnailStatus::kDone, "generated image(%s).", "generated", 0},
    {ThumbnailStatus::kUnreadable, "LoadImage Error.", "unreadable", 1},
    {ThumbnailStatus::kTooSmall,
     "Image too small: at least 4x4 pixels are needed.", "too_small", 1},
    {ThumbnailStatus::kTooLarge,
     "Image too large: more than %s pixels (set GLOBESPIN_MAX_PIXELS to "
     "raise the limit).",
     "too_large", 1},
    {ThumbnailStatus::kTooShort, "Image data too short for its declared size.",
     "too_short", 1},
    {ThumbnailStatus::kOverBudget,
     "Image needs more than %s MB to decode (set GLOBESPIN_MAX_DECODE_MB to "
     "raise the limit).",
     "over_budget", 1},
    {ThumbnailStatus::kNoDecoder,
     "Image decoder plugin not found: reinstall globespin.", "no_decoder", 1},
    {ThumbnailStatus::kOutOfMemory, "Out of memory.", "out_of_memory", 1},
    {ThumbnailStatus::kNoDescriptors, "Too many open files.",
     "too_many_open_files", 1},
    {ThumbnailStatus::kProcessingError, "Image processing error.",
     "processing_error", 1},
    {ThumbnailStatus::kBadMaxPixels,
     "Invalid GLOBESPIN_MAX_PIXELS: a whole number from 1 to 1099511627776 "
     "is needed.",
     "bad_max_pixels", 1},
    {ThumbnailStatus::kBadMaxDecodeMegabytes,
     "Invalid GLOBESPIN_MAX_DECODE_MB: a whole number from 1 to 1048576 is "
     "needed.",
     "bad_max_decode_mb", 1},
};
constexpr char kSkippedCode[] = "skipped";

// The codes of what --gpano and --srgb did, in a JSON record.
constexpr std::pair<PlacementReason, const char*> kPlacementCodes[] = {
    {PlacementReason::kPlaced, "placed"},
    {PlacementReason::kNoXmp, "no_xmp"},
    {PlacementReason::kXmpTooLarge, "xmp_too_large"},
    {PlacementReason::kXmpUnreadable, "xmp_unreadable"},
    {PlacementReason::kNoGpano, "no_gpano"},
    {PlacementReason::kIncomplete, "incomplete"},
    {PlacementReason::kNotWhole, "not_whole"},
    {PlacementReason::kNotPositive, "not_positive"},
    {PlacementReason::kNegative, "negative"},
    {PlacementReason::kDoesNotFit, "does_not_fit"},
};
constexpr std::pair<HeadingReason, const char*> kHeadingCodes[] = {
    {HeadingReason::kApplied, "applied"},
    {HeadingReason::kNoXmp, "no_xmp"},
    {HeadingReason::kXmpTooLarge, "xmp_too_large"},
    {HeadingReason::kXmpUnreadable, "xmp_unreadable"},
    {HeadingReason::kNoInitialView, "no_initial_view"},
    {HeadingReason::kNotANumber, "not_a_number"},
};
constexpr std::pair<ColourReason, const char*> kColourCodes[] = {
    {ColourReason::kConverted, "converted"},
    {ColourReason::kSrgb, "srgb"},
    {ColourReason::kNoProfile, "no_profile"},
    {ColourReason::kProfileTooLarge, "profile_too_large"},
    {ColourReason::kGreyProfile, "grey_profile"},
    {ColourReason::kCmykProfile, "cmyk_profile"},
    {ColourReason::kOtherProfile, "other_profile"},
    {ColourReason::kUnopenable, "unopenable"},
    {ColourReason::kNoColourModule, "no_colour_module"},
};

// `"key":{"code":"CODE"` for `reason`'s row of `codes`, left open for
// more fields.
template <typename Reason, size_t N>
std::string OpenField(const char* key,
                      const std::pair<Reason, const char*> (&codes)[N],
                      Reason reason) {
  const char* code = "";
  for (const auto& [row, name] : codes) {
    if (row == reason) code = name;
  }
  return ",\"" + std::string(key) + "\":{\"code\":\"" + code + "\"";
}

std::string Number(uint64_t value) { return std::to_string(value); }
// The shortest decimal that reads back as `value`.
std::string Number(double value) {
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

// The record's fields of what --gpano and --srgb did, each there once the
// run got that far.
std::string MetadataFields(const ThumbnailOutcome& outcome) {
  std::string fields;
  if (const auto& placement = outcome.placement) {
    fields += OpenField("placement", kPlacementCodes, placement->reason);
    if (placement->reason == PlacementReason::kPlaced) {
      const Placement& p = placement->placement;
      fields += ",\"full_width\":" + Number(p.full_width) +
                ",\"full_height\":" + Number(p.full_height) +
                ",\"left\":" + Number(p.left) + ",\"top\":" + Number(p.top);
    }
    if (placement->property) {
      fields += ",\"property\":\"" +
                std::string(GpanoPropertyName(*placement->property)) + "\"";
    }
    fields += "}";
  }
  if (const auto& heading = outcome.heading) {
    fields += OpenField("heading", kHeadingCodes, heading->reason);
    if (heading->reason == HeadingReason::kApplied) {
      fields += ",\"degrees\":" + Number(heading->degrees);
    }
    if (heading->property) {
      fields += ",\"property\":\"" +
                std::string(GpanoPropertyName(*heading->property)) + "\"";
    }
    fields += "}";
  }
  if (const auto& colour = outcome.colour) {
    fields += OpenField("colour", kColourCodes, colour->reason);
    if (!colour->description.empty()) {
      fields += ",\"profile\":" + JsonString(colour->description);
    }
    fields += "}";
  }
  return fields;
}

// The line of `outcome`, its code and its exit status.
OutcomeLine LineOf(const ThumbnailOutcome& outcome) {
  if (outcome.status == ThumbnailStatus::kOutputError &&
      outcome.failed_output) {
    return {outcome.status, outcome.failed_output->failure_line,
            outcome.failed_output->failure_code, 1};
  }
  for (const OutcomeLine& line : kOutcomeLines) {
    if (line.status == outcome.status) return line;
  }
  return kOutcomeLines[std::size(kOutcomeLines) - 1];
}

}  // namespace

const char kSkippedLine[] = "skipped: its outputs are up to date.\n";

std::string ClosingLine(const ThumbnailOutcome& outcome) {
  std::string argument;
  if (outcome.status == ThumbnailStatus::kDone) {
    // One run writes one file; a batch may write more, each named so.
    for (const std::string& path : outcome.written) {
      argument += (argument.empty() ? "" : ") image(") + path;
    }
  } else if (outcome.status == ThumbnailStatus::kOverBudget) {
    argument = std::to_string(outcome.max_decode_megabytes);
  } else {
    argument = std::to_string(outcome.max_pixels);
  }
  const char* format = LineOf(outcome).format;
  const int length = std::snprintf(nullptr, 0, format, argument.c_str());
  std::string line(static_cast<size_t>(length > 0 ? length : 0), '\0');
  std::snprintf(line.data(), line.size() + 1, format, argument.c_str());
  return line + "\n";
}

int ExitStatus(const ThumbnailOutcome& outcome) {
  return LineOf(outcome).exit_status;
}

std::string JsonRecord(const FileResult& result) {
  const OutcomeLine outcome = LineOf(result.outcome);
  std::string line =
      result.skipped ? kSkippedLine : ClosingLine(result.outcome);
  line.pop_back();
  bool valid_path = true;
  std::string record = "{\"path\":" + JsonString(result.path, &valid_path);
  if (!valid_path) {
    record += ",\"path_bytes\":\"" + Hex(result.path) + "\"";
  }
  record += ",\"status\":" + std::to_string(outcome.exit_status);
  record += ",\"code\":\"" +
            std::string(result.skipped ? kSkippedCode : outcome.code) + "\"";
  record += ",\"line\":" + JsonString(line);
  record += ",\"outputs\":[";
  for (size_t i = 0; i < result.outcome.written.size(); ++i) {
    record += (i ? "," : "") + JsonString(result.outcome.written[i]);
  }
  char numbers[96];
  std::snprintf(
      numbers, sizeof numbers, "],\"bytes\":%llu,\"milliseconds\":%.1f",
      static_cast<unsigned long long>(result.bytes), result.milliseconds);
  return record + numbers + MetadataFields(result.outcome) + "}\n";
}

bool WriteFileLine(const FileResult& result, bool json, FILE* out) {
  try {
    const std::string line =
        json
            ? JsonRecord(result)
            : std::string(result.path) + ": " +
                  (result.skipped ? kSkippedLine : ClosingLine(result.outcome));
    std::fwrite(line.data(), 1, line.size(), out);
    return true;
  } catch (const std::bad_alloc&) {
    WriteOutOfMemoryLine(result.path, json, out);
    return false;
  }
}

void WriteOutOfMemoryLine(std::string_view path, bool json, FILE* out) {
  ThumbnailOutcome outcome;
  outcome.status = ThumbnailStatus::kOutOfMemory;
  const OutcomeLine line = LineOf(outcome);  // no '%', nothing to escape
  if (json) {
    std::fprintf(out, "{\"status\":%d,\"code\":\"%s\",\"line\":\"%s\"}\n",
                 line.exit_status, line.code, line.format);
    return;
  }
  if (!path.empty()) {
    std::fwrite(path.data(), 1, path.size(), out);
    std::fputs(": ", out);
  }
  std::fprintf(out, "%s\n", line.format);
}

std::vector<OutcomeText> EveryOutcome() {
  std::vector<OutcomeText> every;
  for (const OutcomeLine& line : kOutcomeLines) {
    every.push_back({line.format, line.code, line.exit_status});
  }
  for (const OutputFormat& output : kOutputFormats) {
    every.push_back({output.failure_line, output.failure_code, 1});
  }
  std::string skipped = kSkippedLine;
  skipped.pop_back();
  every.push_back({skipped, kSkippedCode, 0});
  return every;
}

std::vector<MetadataCode> EveryMetadataCode() {
  std::vector<MetadataCode> every;
  for (const auto& [reason, code] : kPlacementCodes) {
    every.push_back({"placement", code});
  }
  for (const auto& [reason, code] : kHeadingCodes) {
    every.push_back({"heading", code});
  }
  for (const auto& [reason, code] : kColourCodes) {
    every.push_back({"colour", code});
  }
  return every;
}

}  // namespace globespin::app
