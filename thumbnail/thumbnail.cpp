#include "thumbnail/thumbnail.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <optional>
#include <system_error>
#include <utility>

#include "export/gif_export.h"
#include "load/input_limits.h"
#include "load/panorama_loader.h"
#include "platform/beside.h"
#include "render/globe_renderer.h"
#include "thumbnail/parameters.h"

namespace globespin {
namespace {

// The outcome of each way loading can fail.
constexpr std::pair<LoadStatus, ThumbnailStatus> kLoadOutcomes[] = {
    {LoadStatus::kUnreadable, ThumbnailStatus::kUnreadable},
    {LoadStatus::kTooSmall, ThumbnailStatus::kTooSmall},
    {LoadStatus::kTooLarge, ThumbnailStatus::kTooLarge},
    {LoadStatus::kTooShort, ThumbnailStatus::kTooShort},
    {LoadStatus::kOverBudget, ThumbnailStatus::kOverBudget},
    {LoadStatus::kNoDecoder, ThumbnailStatus::kNoDecoder},
    {LoadStatus::kOutOfMemory, ThumbnailStatus::kOutOfMemory},
    {LoadStatus::kNoDescriptors, ThumbnailStatus::kNoDescriptors},
    {LoadStatus::kLibraryError, ThumbnailStatus::kProcessingError},
};

// The outcome of each way the export can fail.
constexpr std::pair<ExportStatus, ThumbnailStatus> kExportOutcomes[] = {
    {ExportStatus::kBadCount, ThumbnailStatus::kExportError},
    {ExportStatus::kOutOfMemory, ThumbnailStatus::kOutOfMemory},
    {ExportStatus::kNoDescriptors, ThumbnailStatus::kNoDescriptors},
    {ExportStatus::kWriteFailed, ThumbnailStatus::kExportError},
};

// Whether a file could be given the name `path` at all: its last component
// within the name limit of the directory's filesystem, and the whole path
// within the system's. Checked before the decode, which a name that can
// never be written would waste; anything else (the directory missing or not
// writable) is left for the write to find.
bool NameCanExist(const std::string& path) {
  if (path.empty() || path.size() >= PATH_MAX) return false;
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  const size_t name_length =
      slash == std::string::npos ? path.size() : path.size() - slash - 1;
  errno = 0;
  const long name_max = pathconf(dir.c_str(), _PC_NAME_MAX);
  const long limit = name_max > 0 ? name_max : NAME_MAX;
  return name_length <= static_cast<size_t>(limit);
}

ThumbnailStatus Run(const std::string& path, const std::string& gif_path,
                    const ThumbnailOptions& options) {
  if (options.write_gif && !NameCanExist(gif_path)) {
    return ThumbnailStatus::kExportError;
  }
  // The frames read only a band of the working image's rows. As soon as the
  // working size is known, the renderer is planned beside the decode.
  cv::Mat workImage;
  std::optional<GlobeRenderer> renderer;
  std::optional<BesideTask> plan;
  auto rows_needed = [&](cv::Size work_size) {
    plan.emplace(
        [&renderer, work_size] { renderer.emplace(work_size, kTilt); });
    return GlobeSourceRows(work_size, kTilt);
  };
  const LoadStatus load = LoadWorkImage(path.c_str(), &workImage, rows_needed);
  for (const auto& [status, outcome] : kLoadOutcomes) {
    if (load == status) return outcome;
  }
  if (plan) plan->Wait();
  if (!renderer) renderer.emplace(workImage.size(), kTilt);
  auto stage_ended = [&options](ThumbnailStage stage) {
    if (options.on_stage) options.on_stage(stage);
  };
  stage_ended(ThumbnailStage::kLoaded);

  std::vector<cv::Mat> frameImages =
      RenderFrames(*renderer, workImage, FrameYaws(), options.render_threads,
                   [&options](int frame) {
                     if (options.on_frame) options.on_frame(frame);
                   });
  // Nothing reads the working image or the plan any more; the export reuses
  // their memory.
  workImage.release();
  renderer.reset();
  stage_ended(ThumbnailStage::kRendered);
  if (options.frames) *options.frames = frameImages;
  if (!options.write_gif) return ThumbnailStatus::kDone;

  const ExportStatus exported = WriteGifAnimation(
      gif_path.c_str(), frameImages.data(), kFrameCount, kFrameDelay);
  for (const auto& [status, outcome] : kExportOutcomes) {
    if (exported == status) return outcome;
  }
  stage_ended(ThumbnailStage::kWritten);
  return ThumbnailStatus::kDone;
}

}  // namespace

ThumbnailOutcome MakeThumbnail(const std::string& path,
                               const ThumbnailOptions& options) {
  ThumbnailOutcome outcome;
  outcome.max_pixels = MaxPixels();
  outcome.max_decode_megabytes = MaxDecodeMegabytes();
  try {
    outcome.gif_path =
        options.gif_path.empty() ? path + kOutputSuffix : options.gif_path;
    outcome.status = Run(path, outcome.gif_path, options);
  } catch (const std::bad_alloc&) {
    outcome.status = ThumbnailStatus::kOutOfMemory;
  } catch (const std::system_error&) {
    // A thread the run needs could not be started: the process is out of
    // memory (or of threads) for it.
    outcome.status = ThumbnailStatus::kOutOfMemory;
  } catch (const cv::Exception& e) {
    outcome.status = e.code == cv::Error::StsNoMem
                         ? ThumbnailStatus::kOutOfMemory
                         : ThumbnailStatus::kProcessingError;
  }
  return outcome;
}

}  // namespace globespin
