// The files a run can write, one row each: what the run, the batch, the
// command line and the documentation know of an output format.
//
// MakeThumbnail (thumbnail/thumbnail.h) writes the rows a run asks for, in
// the table's order, each through its writer; the option parser
// (app/command_line.h) takes the rows' names as --format's values, or as
// options of their own; the driver (app/outcome.h) prints a row's failure
// line and JSON code when its file cannot be written; and a test holds
// README.md, the man page and --help to every row.
//
// A new output format is one row below and one writer: declare it beside
// the others, define it in output_formats.cpp (a call into export/).
#ifndef GLOBESPIN_THUMBNAIL_OUTPUT_FORMATS_H_
#define GLOBESPIN_THUMBNAIL_OUTPUT_FORMATS_H_

#include <bitset>
#include <cstddef>
#include <iterator>
#include <opencv2/core.hpp>
#include <string_view>
#include <vector>

#include "export/export_file.h"

namespace globespin {

struct ThumbnailOptions;  // thumbnail/thumbnail.h

// Writes the finished frames (kFrameCount of them, 88x66 CV_8UC3,
// blue-green-red, only read) to `path`, whole or not at all, as its export
// does, with what `options` asks of its format: kOk, or why not
// (kOutOfMemory and kNoDescriptors are the run's outcomes of those names;
// any other failure is the row's own). `gif` is the GIF of the same frames
// when the run has written it before (only read), for a format held to the
// GIF's quality (OutputFormat::held_to_gif); else null.
using OutputWriter = ExportStatus (*)(const char* path,
                                      const std::vector<cv::Mat>& frames,
                                      const ThumbnailOptions& options,
                                      const std::vector<uint8_t>* gif);

ExportStatus WriteGifOutput(const char* path,
                            const std::vector<cv::Mat>& frames,
                            const ThumbnailOptions& options,
                            const std::vector<uint8_t>* gif);
ExportStatus WriteWebpOutput(const char* path,
                             const std::vector<cv::Mat>& frames,
                             const ThumbnailOptions& options,
                             const std::vector<uint8_t>* gif);
ExportStatus WriteAvifOutput(const char* path,
                             const std::vector<cv::Mat>& frames,
                             const ThumbnailOptions& options,
                             const std::vector<uint8_t>* gif);
ExportStatus WritePosterOutput(const char* path,
                               const std::vector<cv::Mat>& frames,
                               const ThumbnailOptions& options,
                               const std::vector<uint8_t>* gif);

struct OutputFormat {
  // The row's name in code, and how the command line asks for it: one of
  // the values of --format, or, with `own_option`, an option of that name
  // (--poster).
  const char* name;
  bool own_option;
  // Written when the command line does not choose the outputs.
  bool by_default;
  // Appended to the input's path (or, with an output directory, to the
  // input's file name) to name the file.
  const char* suffix;
  OutputWriter write;
  // Whether the writer is held to the GIF's quality on each frame: the run
  // then keeps the GIF it writes for it, rather than have it encode its own.
  bool held_to_gif;
  // The closing line when the file cannot be written (without its
  // newline), and the code of that outcome in a JSON record.
  const char* failure_line;
  const char* failure_code;
};

// Every output format, in the order a run writes them and lists them.
inline constexpr OutputFormat kOutputFormats[] = {
    {"gif", false, true, ".thumbnail.gif", WriteGifOutput, false,
     "GIF anime output error.", "gif_output_error"},
    {"webp", false, false, ".thumbnail.webp", WriteWebpOutput, true,
     "WebP anime output error.", "webp_output_error"},
    {"avif", false, false, ".thumbnail.avif", WriteAvifOutput, true,
     "AVIF anime output error.", "avif_output_error"},
    {"poster", true, false, ".thumbnail.png", WritePosterOutput, false,
     "PNG poster output error.", "poster_output_error"},
};
inline constexpr size_t kOutputFormatCount = std::size(kOutputFormats);

// The index of the row named `name`; a name that is no row's does not
// compile.
consteval size_t OutputRow(std::string_view name) {
  for (size_t i = 0; i < kOutputFormatCount; ++i) {
    if (kOutputFormats[i].name == name) return i;
  }
  throw "no output format of that name";
}

// A set of rows, by index.
using OutputSet = std::bitset<kOutputFormatCount>;

// The rows written when the command line does not choose (the GIF).
OutputSet DefaultOutputs();

}  // namespace globespin

#endif  // GLOBESPIN_THUMBNAIL_OUTPUT_FORMATS_H_
