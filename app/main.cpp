// globespin: writes an animated globe thumbnail beside a 360-degree panorama.
//
// The driver: banner, arguments (app/command_line.h), one call for the run
// (thumbnail/thumbnail.h), its progress lines, and the closing line with the
// exit status; or, with options, a batch (app/batch.h) with a line or a JSON
// record for each file. This is the only place that prints; every line goes
// to standard output but the one that refuses a bad command line (standard
// error), and one table below gives each outcome its line, its code and its
// exit status.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "animation/parameters.h"
#include "app/batch.h"
#include "app/command_line.h"
#include "app/json_text.h"
#include "file/atomic_file.h"
#include "platform/process_heap.h"
#include "thumbnail/thumbnail.h"

namespace {

using globespin::kFrameCount;
using globespin::ThumbnailStatus;

// Each outcome's closing line (a printf format taking one string: the
// output path, the pixel limit or the decode budget), its code in a JSON
// record and its exit status.
struct OutcomeLine {
  ThumbnailStatus status;
  const char* format;
  const char* code;
  int exit_status;
};
constexpr OutcomeLine kOutcomeLines[] = {
    {ThumbnailStatus::kDone, "generated image(%s).\n", "generated", 0},
    {ThumbnailStatus::kUnreadable, "LoadImage Error.\n", "unreadable", 1},
    {ThumbnailStatus::kTooSmall,
     "Image too small: at least 4x4 pixels are needed.\n", "too_small", 1},
    {ThumbnailStatus::kTooLarge,
     "Image too large: more than %s pixels (set GLOBESPIN_MAX_PIXELS to "
     "raise the limit).\n",
     "too_large", 1},
    {ThumbnailStatus::kTooShort,
     "Image data too short for its declared size.\n", "too_short", 1},
    {ThumbnailStatus::kOverBudget,
     "Image needs more than %s MB to decode (set GLOBESPIN_MAX_DECODE_MB to "
     "raise the limit).\n",
     "over_budget", 1},
    {ThumbnailStatus::kNoDecoder,
     "Image decoder plugin not found: reinstall globespin.\n", "no_decoder", 1},
    {ThumbnailStatus::kExportError, "GIF anime output error.\n",
     "gif_output_error", 1},
    {ThumbnailStatus::kWebpExportError, "WebP anime output error.\n",
     "webp_output_error", 1},
    {ThumbnailStatus::kPosterExportError, "PNG poster output error.\n",
     "poster_output_error", 1},
    {ThumbnailStatus::kOutOfMemory, "Out of memory.\n", "out_of_memory", 1},
    {ThumbnailStatus::kNoDescriptors, "Too many open files.\n",
     "too_many_open_files", 1},
    {ThumbnailStatus::kProcessingError, "Image processing error.\n",
     "processing_error", 1},
    {ThumbnailStatus::kBadMaxPixels,
     "Invalid GLOBESPIN_MAX_PIXELS: a whole number from 1 to 1099511627776 "
     "is needed.\n",
     "bad_max_pixels", 1},
    {ThumbnailStatus::kBadMaxDecodeMegabytes,
     "Invalid GLOBESPIN_MAX_DECODE_MB: a whole number from 1 to 1048576 is "
     "needed.\n",
     "bad_max_decode_mb", 1},
};
constexpr char kUsageLine[] = "Usage: globespin filename\n";
constexpr char kBanner[] =
    "<<< globespin  version 0.1  by the globespin authors >>>\n";
constexpr char kVersionLine[] = "globespin 0.1\n";
// A batch's line for a file whose outputs were newer than it.
constexpr char kSkippedLine[] = "skipped: its outputs are up to date.\n";

const OutcomeLine& LineOf(ThumbnailStatus status) {
  for (const OutcomeLine& line : kOutcomeLines) {
    if (line.status == status) return line;
  }
  return kOutcomeLines[std::size(kOutcomeLines) - 1];
}

// The closing line of `outcome`, with its newline.
std::string ClosingLine(const globespin::ThumbnailOutcome& outcome) {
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
  const char* format = LineOf(outcome.status).format;
  const int length = std::snprintf(nullptr, 0, format, argument.c_str());
  std::string line(static_cast<size_t>(length > 0 ? length : 0), '\0');
  std::snprintf(line.data(), line.size() + 1, format, argument.c_str());
  return line;
}

// Makes sure descriptors 0, 1 and 2 are open, so that no file the run opens
// takes their place; returns whether standard output was open.
bool OpenStandardDescriptors() {
  bool output_open = true;
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    if (fd == 1) output_open = false;
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
  return output_open;
}

// One JSON record of a batch's file, with its newline.
std::string JsonRecord(const globespin::app::FileResult& result) {
  using globespin::app::JsonString;
  const OutcomeLine& outcome = LineOf(result.outcome.status);
  std::string line =
      result.skipped ? kSkippedLine : ClosingLine(result.outcome);
  line.pop_back();
  bool valid_path = true;
  std::string record = "{\"path\":" + JsonString(*result.path, &valid_path);
  if (!valid_path) {
    record += ",\"path_bytes\":\"" + globespin::app::Hex(*result.path) + "\"";
  }
  record += ",\"status\":" + std::to_string(outcome.exit_status);
  record += ",\"code\":\"" +
            std::string(result.skipped ? "skipped" : outcome.code) + "\"";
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

// Runs a batch, printing as its options say; returns the exit status.
int RunBatch(const globespin::app::BatchOptions& options) {
  std::vector<std::string> paths;
  const std::string refusal = globespin::app::PrepareBatch(options, &paths);
  if (!refusal.empty()) {
    std::fprintf(stderr, "%s\n", refusal.c_str());
    return 2;
  }
  const bool text = !options.json;
  if (text && !options.quiet) std::printf("%s", kBanner);
  std::mutex printing;
  size_t skipped = 0;
  auto on_frame = [&](size_t index, int frame) {
    if (!text || options.quiet) return;
    const std::lock_guard<std::mutex> lock(printing);
    std::printf("%s: %d/%d done.\n", paths[index].c_str(), frame + 1,
                kFrameCount);
  };
  auto on_done = [&](const globespin::app::FileResult& result) {
    const std::string line =
        options.json
            ? JsonRecord(result)
            : *result.path + ": " +
                  (result.skipped ? kSkippedLine : ClosingLine(result.outcome));
    const std::lock_guard<std::mutex> lock(printing);
    if (result.skipped) ++skipped;
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  };
  const size_t failed =
      globespin::app::RunBatch(paths, options, on_frame, on_done);
  if (text && !options.quiet) {
    std::printf("%zu files: %zu generated, %zu skipped, %zu failed.\n",
                paths.size(), paths.size() - skipped - failed, skipped, failed);
  }
  return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool output_open = OpenStandardDescriptors();
  // A reader that went away shows as a failed write, not as a signal that
  // would end the run before the thumbnail is written.
  std::signal(SIGPIPE, SIG_IGN);
  globespin::PrepareProcessHeap();
  globespin::file::RemoveTemporaryFileOnSignals();
  using Kind = globespin::app::CommandLine::Kind;
  const globespin::app::CommandLine command =
      globespin::app::ParseCommandLine(argc, argv);

  int status = 0;
  if (command.kind == Kind::kError) {
    std::fprintf(stderr, "%s\n", command.error.c_str());
    return 2;
  } else if (command.kind == Kind::kHelp) {
    std::printf("%s", globespin::app::HelpText());
  } else if (command.kind == Kind::kVersion) {
    std::printf(kVersionLine);
  } else if (command.kind == Kind::kBatch) {
    status = RunBatch(command.batch);
  } else if (command.kind == Kind::kUsage) {
    std::printf(kBanner);
    std::printf(kUsageLine);
  } else {
    std::printf(kBanner);
    globespin::ThumbnailOptions options;
    options.on_frame = [](int frame) {
      std::printf("%d/%d done.\n", frame + 1, kFrameCount);
      std::fflush(stdout);
    };
    const globespin::ThumbnailOutcome outcome =
        globespin::MakeThumbnail(command.single_path, options);
    const std::string line = ClosingLine(outcome);
    std::fwrite(line.data(), 1, line.size(), stdout);
    status = LineOf(outcome.status).exit_status;
  }
  // Lines that could not be written fail the run; a thumbnail already
  // written stays.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) || !output_open) {
    return 1;
  }
  return status;
}
