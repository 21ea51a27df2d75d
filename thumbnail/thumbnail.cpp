#include "thumbnail/thumbnail.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <utility>

#include "animation/parameters.h"
#include "export/export_file.h"
#include "file/atomic_file.h"
#include "load/input_limits.h"
#include "load/panorama_loader.h"
#include "platform/beside.h"
#include "render/globe_renderer.h"
#include "render/renderer_plans.h"
#include "thumbnail/shared_plans.h"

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
    {LoadStatus::kBadMaxPixels, ThumbnailStatus::kBadMaxPixels},
    {LoadStatus::kBadMaxDecodeMegabytes,
     ThumbnailStatus::kBadMaxDecodeMegabytes},
};

// The outcome of each way an export can fail; a failure of the writing
// itself is the output error of the output at hand.
constexpr std::pair<ExportStatus, ThumbnailStatus> kExportOutcomes[] = {
    {ExportStatus::kOutOfMemory, ThumbnailStatus::kOutOfMemory},
    {ExportStatus::kNoDescriptors, ThumbnailStatus::kNoDescriptors},
    {ExportStatus::kOverMaxBytes, ThumbnailStatus::kGifOverMaxBytes},
};

// The path of `output` for the input at `path`.
std::string OutputPath(const std::string& path, const OutputFormat& output,
                       const ThumbnailOptions& options) {
  if (&output == &kOutputFormats[OutputRow("gif")] &&
      !options.gif_path.empty()) {
    return options.gif_path;
  }
  if (options.output_dir.empty()) return path + output.suffix;
  const size_t slash = path.rfind('/');
  const std::string name =
      slash == std::string::npos ? path : path.substr(slash + 1);
  const bool has_slash = options.output_dir.back() == '/';
  return options.output_dir + (has_slash ? "" : "/") + name + output.suffix;
}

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

// Why the output at `output_path` cannot be written, as an errno value, or
// 0: a name no file system could hold is always refused, and with
// `options.check_outputs_first` what the writer needs of its directory is
// checked too (a GIF kept in memory has no directory).
int OutputBlocker(const OutputFormat& output, const std::string& output_path,
                  const ThumbnailOptions& options) {
  if (!NameCanExist(output_path)) return ENAMETOOLONG;
  const bool in_memory = options.gif_bytes != nullptr &&
                         &output == &kOutputFormats[OutputRow("gif")];
  if (!options.check_outputs_first || in_memory) return 0;
  return file::WriteBlocker(output_path.c_str());
}

// What the run reports of its input, from what its load found.
void Report(const LoadDetails& found, InputReport* input) {
  input->format = found.format;
  input->format_refused = found.format_refused;
  input->open_error = found.open_error;
  input->file_type = found.file_type;
  input->file_bytes = found.file_bytes;
  input->width = found.facts.width;
  input->height = found.facts.height;
  input->placed = found.placement.has_value();
}

ThumbnailStatus Run(const std::string& path, const ThumbnailOptions& options,
                    ThumbnailOutcome* outcome) {
  std::vector<std::pair<const OutputFormat*, std::string>> outputs;
  for (size_t row = 0; row < kOutputFormatCount; ++row) {
    if (!options.outputs[row]) continue;
    const OutputFormat& output = kOutputFormats[row];
    outputs.emplace_back(&output, OutputPath(path, output, options));
    const int blocked = OutputBlocker(output, outputs.back().second, options);
    if (blocked != 0) {
      outcome->failed_output = &output;
      outcome->write_error = blocked;
      return ThumbnailStatus::kOutputError;
    }
  }
  // The frames read only a band of the working image's rows. As soon as the
  // working size is known, the renderer is planned beside the decode (or
  // taken from the shared plans).
  cv::Mat workImage;
  std::shared_ptr<const GlobeRenderer> renderer;
  auto build = [plans = options.plans](cv::Size work_size) {
    return plans ? plans->renderer_plans().Get(work_size, kTilt)
                 : std::make_shared<const GlobeRenderer>(work_size, kTilt);
  };
  std::optional<BesideTask> plan;
  auto rows_needed = [&](cv::Size work_size) {
    plan.reset();
    renderer = options.plans
                   ? options.plans->renderer_plans().Find(work_size, kTilt)
                   : nullptr;
    if (!renderer) {
      plan.emplace(
          [&renderer, &build, work_size] { renderer = build(work_size); });
    }
    return GlobeSourceRows(work_size, kTilt);
  };
  LoadOptions load_options;
  load_options.read_metadata = options.gpano || options.srgb;
  GpanoReading gpano;
  if (options.gpano) {
    load_options.place = [&gpano, outcome](const HeaderFacts& facts,
                                           const ImageMetadata& metadata) {
      gpano = ReadGpano(metadata);
      outcome->placement = ChoosePlacement(gpano, facts.width, facts.height);
      return outcome->placement->reason == PlacementReason::kPlaced
                 ? std::optional<Placement>(outcome->placement->placement)
                 : std::nullopt;
    };
  }
  LoadDetails found;
  const LoadStatus load =
      options.input_fd >= 0
          ? LoadWorkImageFromDescriptor(options.input_fd, &workImage,
                                        rows_needed, &found, load_options)
          : LoadWorkImage(path.c_str(), &workImage, rows_needed, &found,
                          load_options);
  Report(found, &outcome->input);
  for (const auto& [status, failure] : kLoadOutcomes) {
    if (load == status) return failure;
  }
  if (options.gpano) outcome->heading = ChooseHeading(gpano);
  const double heading =
      outcome->heading && outcome->heading->reason == HeadingReason::kApplied
          ? outcome->heading->degrees
          : 0;
  if (plan) plan->Wait();
  if (!renderer) renderer = build(workImage.size());
  auto stage_ended = [&options](ThumbnailStage stage) {
    if (options.on_stage) options.on_stage(stage);
  };
  stage_ended(ThumbnailStage::kLoaded);

  std::vector<cv::Mat> frameImages =
      RenderFrames(*renderer, workImage, FrameYaws(heading),
                   options.render_threads, [&options](int frame) {
                     if (options.on_frame) options.on_frame(frame);
                   });
  // Nothing reads the working image or the plan any more; the export reuses
  // their memory.
  workImage.release();
  renderer.reset();
  if (options.srgb) {
    outcome->colour = ConvertFramesToSrgb(found.metadata, &frameImages);
    for (const auto& [status, failure] : kLoadOutcomes) {
      if (outcome->colour->status == status) return failure;
    }
  }
  stage_ended(ThumbnailStage::kRendered);
  if (options.frames) *options.frames = frameImages;
  if (outputs.empty()) return ThumbnailStatus::kDone;

  // The GIF's bytes, kept for the outputs after it that are held to its
  // quality (or, with options.gif_bytes, for the caller alone).
  const OutputFormat* const gif_row = &kOutputFormats[OutputRow("gif")];
  bool keep_gif = false;
  for (const auto& [output, output_path] : outputs) {
    keep_gif = keep_gif || output->held_to_gif;
  }
  std::vector<uint8_t> kept_gif;
  std::vector<uint8_t>* const gif_bytes =
      options.gif_bytes ? options.gif_bytes : &kept_gif;
  bool gif_made = false;
  for (const auto& [output, output_path] : outputs) {
    const bool gif = output == gif_row;
    const bool gif_in_memory = gif && (options.gif_bytes || keep_gif);
    errno = 0;
    ExportStatus exported;
    {
      std::optional<file::ScopedMemoryWrite> in_memory;
      if (gif_in_memory) in_memory.emplace(output_path.c_str(), gif_bytes);
      exported = output->write(output_path.c_str(), frameImages, options,
                               gif_made ? gif_bytes : nullptr);
    }
    // A GIF kept for later outputs goes to its file as well, the same way.
    if (exported == ExportStatus::kOk && gif_in_memory && !options.gif_bytes) {
      exported = WriteExportedFile(output_path.c_str(), *gif_bytes);
    }
    gif_made = gif_made || (gif && exported == ExportStatus::kOk);
    if (exported != ExportStatus::kOk) {
      const int error = errno;
      for (const auto& [status, failure] : kExportOutcomes) {
        if (exported == status) return failure;
      }
      outcome->failed_output = output;
      outcome->write_error = error;
      outcome->encoder_missing = exported == ExportStatus::kNoEncoder;
      return ThumbnailStatus::kOutputError;
    }
    outcome->written.push_back(output_path);
  }
  stage_ended(ThumbnailStage::kExported);
  return ThumbnailStatus::kDone;
}

}  // namespace

ThumbnailOutcome MakeThumbnail(const std::string& path,
                               const ThumbnailOptions& options) {
  ThumbnailOutcome outcome;
  outcome.max_pixels = MaxPixels();
  outcome.max_decode_megabytes = MaxDecodeMegabytes();
  outcome.max_bytes = options.max_bytes;
  try {
    outcome.gif_path =
        OutputPath(path, kOutputFormats[OutputRow("gif")], options);
    outcome.status = Run(path, options, &outcome);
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

std::vector<std::string> OutputPaths(const std::string& path,
                                     const ThumbnailOptions& options) {
  std::vector<std::string> paths;
  for (size_t row = 0; row < kOutputFormatCount; ++row) {
    if (options.outputs[row]) {
      paths.push_back(OutputPath(path, kOutputFormats[row], options));
    }
  }
  return paths;
}

void PrepareConcurrentThumbnails() { SetImageLibraryLimit(); }

}  // namespace globespin
