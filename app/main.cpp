// globespin: writes an animated globe thumbnail beside a 360-degree panorama.
//
// The driver: banner, argument check, one call for the run
// (thumbnail/thumbnail.h), its progress lines, and the closing line with the
// exit status. This is the only place that prints; every line goes to
// standard output, and one table below gives each outcome its line and exit
// status.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "imgctl/atomic_file.h"
#include "platform/process_heap.h"
#include "thumbnail/parameters.h"
#include "thumbnail/thumbnail.h"

namespace {

using globespin::kFrameCount;
using globespin::ThumbnailStatus;

// Each outcome's closing line (a printf format taking one string: the
// output path, the pixel limit or the decode budget) and exit status.
struct OutcomeLine {
  ThumbnailStatus status;
  const char* format;
  int exit_status;
};
constexpr OutcomeLine kOutcomeLines[] = {
    {ThumbnailStatus::kDone, "generated image(%s).\n", 0},
    {ThumbnailStatus::kUnreadable, "LoadImage Error.\n", 1},
    {ThumbnailStatus::kTooSmall,
     "Image too small: at least 4x4 pixels are needed.\n", 1},
    {ThumbnailStatus::kTooLarge,
     "Image too large: more than %s pixels (set GLOBESPIN_MAX_PIXELS to "
     "raise the limit).\n",
     1},
    {ThumbnailStatus::kTooShort,
     "Image data too short for its declared size.\n", 1},
    {ThumbnailStatus::kOverBudget,
     "Image needs more than %s MB to decode (set GLOBESPIN_MAX_DECODE_MB to "
     "raise the limit).\n",
     1},
    {ThumbnailStatus::kNoDecoder,
     "Image decoder plugin not found: reinstall globespin.\n", 1},
    {ThumbnailStatus::kExportError, "GIF anime output error.\n", 1},
    {ThumbnailStatus::kOutOfMemory, "Out of memory.\n", 1},
    {ThumbnailStatus::kNoDescriptors, "Too many open files.\n", 1},
    {ThumbnailStatus::kProcessingError, "Image processing error.\n", 1},
};
constexpr char kUsageLine[] = "Usage: globespin filename\n";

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

}  // namespace

int main(int argc, char** argv) {
  const bool output_open = OpenStandardDescriptors();
  // A reader that went away shows as a failed write, not as a signal that
  // would end the run before the thumbnail is written.
  std::signal(SIGPIPE, SIG_IGN);
  globespin::PrepareProcessHeap();
  globespin::imgctl::RemoveTemporaryFileOnSignals();
  std::printf("<<< globespin  version 0.1  by the globespin authors >>>\n");

  int status = 0;
  if (argc != 2) {
    std::printf(kUsageLine);
  } else {
    globespin::ThumbnailOptions options;
    options.on_frame = [](int frame) {
      std::printf("%d/%d done.\n", frame + 1, kFrameCount);
      std::fflush(stdout);
    };
    const globespin::ThumbnailOutcome outcome =
        globespin::MakeThumbnail(argv[1], options);
    const std::string argument =
        outcome.status == ThumbnailStatus::kDone ? outcome.gif_path
        : outcome.status == ThumbnailStatus::kOverBudget
            ? std::to_string(outcome.max_decode_megabytes)
            : std::to_string(outcome.max_pixels);
    status = 1;
    for (const OutcomeLine& line : kOutcomeLines) {
      if (line.status == outcome.status) {
        std::printf(line.format, argument.c_str());
        status = line.exit_status;
      }
    }
  }
  // Lines that could not be written fail the run; a thumbnail already
  // written stays.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) || !output_open) {
    return 1;
  }
  return status;
}
