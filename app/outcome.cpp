#include "app/outcome.h"

#include <cstdio>
#include <iterator>
#include <new>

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
      numbers, sizeof numbers, "],\"bytes\":%llu,\"milliseconds\":%.1f}\n",
      static_cast<unsigned long long>(result.bytes), result.milliseconds);
  return record + numbers;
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

}  // namespace globespin::app
