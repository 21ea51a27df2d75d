// globespin: writes an animated globe thumbnail beside a 360-degree panorama.
//
// The run sequence: banner, argument check, load and working copy, the frames
// of thumbnail/parameters.h, GIF export, closing line. This is the only place
// that prints; every line goes to standard output, and one table below gives
// each outcome its line and exit status.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <future>
#include <new>
#include <opencv2/core.hpp>
#include <string>
#include <system_error>
#include <vector>

#include "app/process_heap.h"
#include "export/gif_export.h"
#include "imgctl/atomic_file.h"
#include "load/input_limits.h"
#include "load/panorama_loader.h"
#include "render/globe_renderer.h"
#include "thumbnail/parameters.h"

namespace {

using globespin::kFrameCount;
using globespin::kFrameDelay;
using globespin::kOutputSuffix;
using globespin::kTilt;

constexpr int kRenderThreads = 2;

enum class Outcome {
  kDone,
  kUsage,
  kLoadError,
  kTooSmall,
  kTooLarge,
  kTooShort,
  kNoDecoder,
  kExportError,
  kOutOfMemory,
  kNoDescriptors,
  kProcessingError,
  kBadMaxPixels,
};

// Each outcome's closing line (a printf format taking one string: the
// output path, or the pixel limit) and exit status.
struct OutcomeLine {
  Outcome outcome;
  const char* format;
  int status;
};
constexpr OutcomeLine kOutcomeLines[] = {
    {Outcome::kDone, "generated image(%s).\n", 0},
    {Outcome::kUsage, "Usage: globespin filename\n", 0},
    {Outcome::kLoadError, "LoadImage Error.\n", 1},
    {Outcome::kTooSmall, "Image too small: at least 4x4 pixels are needed.\n",
     1},
    {Outcome::kTooLarge,
     "Image too large: more than %s pixels (set GLOBESPIN_MAX_PIXELS to "
     "raise the limit).\n",
     1},
    {Outcome::kTooShort, "Image data too short for its declared size.\n", 1},
    {Outcome::kNoDecoder,
     "Image decoder plugin not found: reinstall globespin.\n", 1},
    {Outcome::kExportError, "GIF anime output error.\n", 1},
    {Outcome::kOutOfMemory, "Out of memory.\n", 1},
    {Outcome::kNoDescriptors, "Too many open files.\n", 1},
    {Outcome::kProcessingError, "Image processing error.\n", 1},
    {Outcome::kBadMaxPixels,
     "Invalid GLOBESPIN_MAX_PIXELS: a whole number from 1 to 1099511627776 "
     "is needed.\n",
     1},
};

// The outcome of each way loading can fail.
constexpr std::pair<globespin::LoadStatus, Outcome> kLoadOutcomes[] = {
    {globespin::LoadStatus::kUnreadable, Outcome::kLoadError},
    {globespin::LoadStatus::kTooSmall, Outcome::kTooSmall},
    {globespin::LoadStatus::kTooLarge, Outcome::kTooLarge},
    {globespin::LoadStatus::kTooShort, Outcome::kTooShort},
    {globespin::LoadStatus::kNoDecoder, Outcome::kNoDecoder},
    {globespin::LoadStatus::kOutOfMemory, Outcome::kOutOfMemory},
    {globespin::LoadStatus::kNoDescriptors, Outcome::kNoDescriptors},
    {globespin::LoadStatus::kLibraryError, Outcome::kProcessingError},
    {globespin::LoadStatus::kBadMaxPixels, Outcome::kBadMaxPixels},
};

[[nodiscard]] Outcome Run(const std::string& path,
                          const std::string& outputPath) {
  // The frames read only a band of the working image's rows. As soon as the
  // working size is known, the renderer is planned on a thread of its own
  // while the panorama is decoded.
  cv::Mat workImage;
  std::future<globespin::GlobeRenderer> plan;
  auto rows_needed = [&](cv::Size work_size) {
    try {
      plan = std::async(std::launch::async, [work_size] {
        return globespin::GlobeRenderer(work_size, kTilt);
      });
    } catch (const std::system_error&) {
      // No thread to be had: the renderer is planned after loading.
    }
    return globespin::GlobeSourceRows(work_size, kTilt);
  };
  const globespin::LoadStatus load =
      globespin::LoadWorkImage(path.c_str(), &workImage, rows_needed);
  for (const auto& [status, outcome] : kLoadOutcomes) {
    if (load == status) return outcome;
  }

  std::vector<cv::Mat> frameImages;
  {
    const globespin::GlobeRenderer renderer =
        plan.valid() ? plan.get()
                     : globespin::GlobeRenderer(workImage.size(), kTilt);
    frameImages = globespin::RenderFrames(
        renderer, workImage, globespin::FrameYaws(), kRenderThreads,
        [](int frame) {
          std::printf("%d/%d done.\n", frame + 1, kFrameCount);
          std::fflush(stdout);
        });
  }
  // Nothing reads the working image or the plan any more; the export reuses
  // their memory.
  workImage.release();

  // The writer behind the export says only that it failed; errno tells a
  // lack of descriptors or memory from the other failures.
  errno = 0;
  const globespin::ExportStatus exported = globespin::WriteGifAnimation(
      outputPath.c_str(), frameImages.data(), kFrameCount, kFrameDelay);
  if (exported == globespin::ExportStatus::kOk) return Outcome::kDone;
  if (errno == EMFILE || errno == ENFILE) return Outcome::kNoDescriptors;
  if (exported == globespin::ExportStatus::kOutOfMemory || errno == ENOMEM) {
    return Outcome::kOutOfMemory;
  }
  return Outcome::kExportError;
}

// Runs the sequence for `path`, turning exceptions into their outcomes.
[[nodiscard]] Outcome RunCatching(const std::string& path,
                                  const std::string& outputPath) {
  try {
    return Run(path, outputPath);
  } catch (const std::bad_alloc&) {
    return Outcome::kOutOfMemory;
  } catch (const std::system_error&) {
    // A thread the run needs could not be started: the process is out of
    // memory (or of threads) for it.
    return Outcome::kOutOfMemory;
  } catch (const cv::Exception& e) {
    return e.code == cv::Error::StsNoMem ? Outcome::kOutOfMemory
                                         : Outcome::kProcessingError;
  }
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

}  // namespace

int main(int argc, char** argv) {
  const bool output_open = OpenStandardDescriptors();
  // A reader that went away shows as a failed write, not as a signal that
  // would end the run before the thumbnail is written.
  std::signal(SIGPIPE, SIG_IGN);
  globespin::PrepareProcessHeap();
  globespin::imgctl::RemoveTemporaryFileOnSignals();
  std::printf("<<< globespin  version 0.1  by the globespin authors >>>\n");

  Outcome outcome = Outcome::kUsage;
  std::string argument;
  if (argc == 2) {
    const std::string path = argv[1];
    const std::string outputPath = path + kOutputSuffix;
    outcome = RunCatching(path, outputPath);
    argument = outcome == Outcome::kDone
                   ? outputPath
                   : std::to_string(globespin::MaxPixels());
  }
  int status = 1;
  for (const OutcomeLine& line : kOutcomeLines) {
    if (line.outcome == outcome) {
      std::printf(line.format, argument.c_str());
      status = line.status;
    }
  }
  // Lines that could not be written fail the run; a thumbnail already
  // written stays.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) || !output_open) {
    return 1;
  }
  return status;
}
