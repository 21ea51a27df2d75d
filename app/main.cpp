// globespin: writes an animated globe thumbnail beside a 360-degree panorama.
//
// The run sequence: banner, argument check, load and working copy, the frames
// of thumbnail/parameters.h, GIF export, closing line. This is the only place
// that prints; every line goes to standard output.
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
#include "load/panorama_loader.h"
#include "render/globe_renderer.h"
#include "thumbnail/parameters.h"

namespace {

using globespin::kFrameCount;
using globespin::kFrameDelay;
using globespin::kOutputSuffix;
using globespin::kTilt;

constexpr int kRenderThreads = 2;

enum class RunStatus {
  kOk,
  kLoadError,
  kTooSmall,
  kTooLarge,
  kNoDecoder,
  kExportError,
};

[[nodiscard]] RunStatus Run(const std::string& path) {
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
  switch (globespin::LoadWorkImage(path.c_str(), &workImage, rows_needed)) {
    case globespin::LoadStatus::kOk:
      break;
    case globespin::LoadStatus::kUnreadable:
      return RunStatus::kLoadError;
    case globespin::LoadStatus::kTooSmall:
      return RunStatus::kTooSmall;
    case globespin::LoadStatus::kTooLarge:
      return RunStatus::kTooLarge;
    case globespin::LoadStatus::kNoDecoder:
      return RunStatus::kNoDecoder;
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

  const std::string outputPath = path + kOutputSuffix;
  if (globespin::WriteGifAnimation(outputPath.c_str(), frameImages.data(),
                                   kFrameCount, kFrameDelay) !=
      globespin::ExportStatus::kOk) {
    return RunStatus::kExportError;
  }
  std::printf("generated image(%s).\n", outputPath.c_str());
  return RunStatus::kOk;
}

}  // namespace

int main(int argc, char** argv) {
  globespin::PrepareProcessHeap();
  globespin::imgctl::RemoveTemporaryFileOnSignals();
  std::printf("<<< globespin  version 0.1  by the globespin authors >>>\n");
  if (argc != 2) {
    std::printf("Usage: globespin filename\n");
    return 0;
  }

  RunStatus status;
  try {
    status = Run(argv[1]);
  } catch (const std::bad_alloc&) {
    std::printf("Out of memory.\n");
    return 1;
  } catch (const std::system_error&) {
    // A thread the decoder needs could not be started: the process is out
    // of memory (or of threads) for it.
    std::printf("Out of memory.\n");
    return 1;
  } catch (const cv::Exception&) {
    std::printf("Image processing error.\n");
    return 1;
  }
  switch (status) {
    case RunStatus::kOk:
      return 0;
    case RunStatus::kLoadError:
      std::printf("LoadImage Error.\n");
      return 1;
    case RunStatus::kTooSmall:
      std::printf("Image too small: at least 4x4 pixels are needed.\n");
      return 1;
    case RunStatus::kTooLarge:
      std::printf("Image too large: at most 2^30 pixels are supported.\n");
      return 1;
    case RunStatus::kNoDecoder:
      std::printf("Image decoder plugin not found: reinstall globespin.\n");
      return 1;
    case RunStatus::kExportError:
      std::printf("GIF anime output error.\n");
      return 1;
  }
  return 1;
}
