// One run: a panorama in, its animated globe thumbnail out.
//
// MakeThumbnail is the whole pipeline the program runs, and the one the
// benchmarks, fuzzers and tests run too:
//
//   load    the panorama to its working image (load/panorama_loader.h),
//           while the frame renderer is planned beside the decode as soon
//           as the working size is known (render/globe_renderer.h), unless
//           a plan of that size is kept in `options.plans`;
//   render  the kFrameCount frames of animation/parameters.h;
//   export  the frames as each output asked for, in the order of the table
//           of output formats (thumbnail/output_formats.h: the animated
//           GIF, the animated WebP, the first frame as a PNG still), each
//           written whole or not at all.
//
// Two options read the file's metadata (each off by default; without them
// the run reads none):
//
//   gpano   the file is placed in its full panorama as its GPano crop says
//           (metadata/gpano.h, load/placement.h): the run uses the full
//           panorama, black but for the file's pixels, in place of the
//           image; and the spin starts at the file's initial view (frame
//           k at yaw 6k + h). Invalid values leave the file as stored.
//   srgb    the finished frames are converted from the file's embedded
//           RGB profile to sRGB (colour/srgb.h) before any output is made
//           of them, and the PNG still carries an sRGB chunk.
//
// It prints nothing: the caller hears of each finished frame through
// `on_frame` and of the end through the returned outcome, which says what
// the options did.
#ifndef GLOBESPIN_THUMBNAIL_THUMBNAIL_H_
#define GLOBESPIN_THUMBNAIL_THUMBNAIL_H_

#include <cstdint>
#include <functional>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

#include "colour/srgb.h"
#include "metadata/gpano.h"
#include "thumbnail/output_formats.h"

namespace globespin {

class SharedPlans;  // thumbnail/shared_plans.h

// How a run ended; kDone is the only success.
// (clang-format 14 does not parse an attribute on an enum.)
// clang-format off
enum class [[nodiscard]] ThumbnailStatus {
  kDone,
  kUnreadable,       // not a regular file, or not an image that decodes
  kTooSmall,         // under kWorkDivisor pixels wide or high
  kTooLarge,         // declares more than MaxPixels() pixels
  kTooShort,         // declares more than its data can fill
  kOverBudget,       // needs more than MaxDecodeMegabytes() to decode
  kNoDecoder,        // the general decoder plugin is missing or damaged
  kOutputError,      // an output could not be written: failed_output says which
  kOutOfMemory,      // memory, or a thread, could not be had
  kNoDescriptors,    // a file descriptor could not be had
  kProcessingError,  // the image library failed otherwise
  kBadMaxPixels,     // GLOBESPIN_MAX_PIXELS is set but malformed
  kBadMaxDecodeMegabytes,  // GLOBESPIN_MAX_DECODE_MB is set but malformed
  kGifOverMaxBytes,  // no GIF within options.max_bytes: none is written
};
// clang-format on

// The stages of a run, in order, each named for what has just ended.
enum class ThumbnailStage {
  kLoaded,    // the working image is made and the renderer planned
  kRendered,  // every frame is rendered
  kExported,  // every output asked for is written (not reached when none is)
};

struct ThumbnailOptions {
  // The files written, rows of kOutputFormats (the GIF alone unless told).
  // Without any, the run ends after the frames (for callers that only want
  // `frames`).
  OutputSet outputs = DefaultOutputs();
  // Where the outputs go: empty, beside the input (the input's path
  // followed by each output's suffix); else in this directory, named after
  // the input's file name (its last path component) and the suffix.
  std::string output_dir;
  // Where the GIF goes instead, when not empty (the GIF's alone).
  std::string gif_path;
  // The most bytes the GIF may have; 0: as many as it takes. The encoder
  // spends fewer colours and more loss to fit (gif/encode.h); when even its
  // smallest setting does not fit, the run ends with kGifOverMaxBytes.
  uint64_t max_bytes = 0;
  // When set, the GIF is not written to a file: its bytes, once whole, go
  // here (for the program's standard output), and `gif_path` only names it
  // in the outcome.
  std::vector<uint8_t>* gif_bytes = nullptr;
  // When not -1, the input is read from this descriptor (the program's
  // standard input: LoadWorkImageFromDescriptor of load/panorama_loader.h),
  // which is neither closed nor moved, and `path` only names the outputs.
  int input_fd = -1;
  // Whether each output's directory is checked, before the input is
  // opened, to take the file (file::WriteBlocker of file/atomic_file.h):
  // an output it would refuse ends the run at once with its kOutputError,
  // instead of after the decode and the frames. A batch's runs check; a
  // single run finds out at the write, after its frames.
  bool check_outputs_first = false;
  // Threads the frames are rendered on, the calling thread included.
  int render_threads = 2;
  // Called on the calling thread with each frame's index, in order, as
  // soon as that frame and every one before it are rendered.
  std::function<void(int frame)> on_frame;
  // Called on the calling thread as each stage ends (for timing).
  std::function<void(ThumbnailStage stage)> on_stage;
  // When set, receives the finished frames (88x66 CV_8UC3, blue-green-red,
  // in yaw order), even when the export then fails.
  std::vector<cv::Mat>* frames = nullptr;
  // Place the file as its GPano metadata says, and start the spin at its
  // initial view (see above).
  bool gpano = false;
  // Convert the frames from the embedded colour profile to sRGB.
  bool srgb = false;
  // When set, the frame renderer's plans shared with other runs (such as
  // the others of a batch; thumbnail/shared_plans.h), which must outlive
  // the run. When null, the run builds a plan of its own. The frames are
  // the same either way.
  SharedPlans* plans = nullptr;
};

// What a run learnt of its input, for the caller's report (each 0 or null
// where the run did not get that far).
struct InputReport {
  // The format its first bytes tell, by the name of load/formats/formats.h
  // ("JPEG", "GIF", ...), and whether that is one told but not read.
  const char* format = nullptr;
  bool format_refused = false;
  // The errno value of opening or reading it, when that failed.
  int open_error = 0;
  // Its type (st_mode & S_IFMT) and size in bytes, once it was open.
  unsigned file_type = 0;
  uint64_t file_bytes = 0;
  // Its size in pixels, as its header declares it.
  uint64_t width = 0, height = 0;
  // Whether a placement stored with the panorama decided where it lies on
  // the globe (its shape then needs no warning); set by the part of the run
  // that reads one.
  bool placed = false;
};

struct ThumbnailOutcome {
  ThumbnailStatus status = ThumbnailStatus::kProcessingError;
  InputReport input;
  // The GIF's path, written when status is kDone and the GIF was asked for.
  std::string gif_path;
  // The paths of the files written, in the table's order (when a later one
  // fails, those before it are written and listed).
  std::vector<std::string> written;
  // With kOutputError, the row of the output that could not be written,
  // and the errno value of the failure, 0 when no system call named one
  // (the encoder failed).
  // Whether it failed because its encoder's plugin could not be had
  // (ExportStatus::kNoEncoder).
  const OutputFormat* failed_output = nullptr;
  int write_error = 0;
  bool encoder_missing = false;
  // The pixel ceiling in force (for kTooLarge's line).
  uint64_t max_pixels = 0;
  // The decode budget in force, in megabytes (for kOverBudget's line).
  uint64_t max_decode_megabytes = 0;
  // The GIF's byte budget asked for (for kGifOverMaxBytes's line).
  uint64_t max_bytes = 0;
  // What `gpano` did, once the file's header was read: the placement used
  // (also when its full panorama was then refused as too large or over the
  // budget) or why none was, and, when the file was decoded, the heading.
  std::optional<PlacementChoice> placement;
  std::optional<HeadingChoice> heading;
  // What `srgb` did, once the frames were made.
  std::optional<ColourOutcome> colour;
};

// The paths MakeThumbnail(path, options) would write, of the outputs
// `options` asks for, in the table's order. Reads nothing.
std::vector<std::string> OutputPaths(const std::string& path,
                                     const ThumbnailOptions& options);

// Makes the thumbnail of the panorama at `path`: the outputs `options` asks
// for, in the table's order, each written whole or not at all. Never
// throws: running out of memory or threads anywhere is kOutOfMemory, and
// the image library's other failures are kProcessingError. The run ends at
// the first output that cannot be written (kOutputError naming it, or
// kOutOfMemory or kNoDescriptors); nothing is left at that output's path,
// or at any later one's, that was not there before. An output name that no
// file system could hold is that output's kOutputError before the input is
// opened.
ThumbnailOutcome MakeThumbnail(const std::string& path,
                               const ThumbnailOptions& options = {});

// Sets up the process-wide state a run would otherwise set up on its first
// use (the image library's limits in the environment), so that runs on
// several threads at once only read it. Call it before starting them.
void PrepareConcurrentThumbnails();

}  // namespace globespin

#endif  // GLOBESPIN_THUMBNAIL_THUMBNAIL_H_
