// Loading a panorama and making its working copy: the one door of load/.
#ifndef GLOBESPIN_LOAD_PANORAMA_LOADER_H_
#define GLOBESPIN_LOAD_PANORAMA_LOADER_H_

#include <opencv2/core.hpp>
#include <optional>

#include "load/decoder.h"
#include "load/load_status.h"
#include "load/row_reduction.h"

namespace globespin {

// What a load found of its file, for the caller's report.
struct LoadDetails {
  // The format its first bytes tell (load/formats/formats.h), or null, and
  // whether that is a format told but not read (GIF, JPEG 2000, ...).
  const char* format = nullptr;
  bool format_refused = false;
  // The header facts its decoder read, when it got that far (width 0 when
  // not), and the metadata it kept (LoadOptions::read_metadata).
  HeaderFacts facts;
  ImageMetadata metadata;
  // The placement in use (LoadOptions::place), also when the full panorama
  // was then refused (kTooLarge, kOverBudget).
  std::optional<Placement> placement;
  // The error of opening the file or reading its state, when that failed.
  int open_error = 0;
  // The open file's type (its st_mode & S_IFMT) and size in bytes, once
  // its state was read (0 before); an input read into memory first
  // (LoadWorkImageFromDescriptor) is a regular file of the bytes read.
  unsigned file_type = 0;
  uint64_t file_bytes = 0;
};

// Decodes the image at `path` and returns in `*workImage` its working copy:
// the bicubic reduction to (width / 4) x (height / 4), CV_8UC3 in
// blue-green-red order. Samples of any depth are reduced to 8 bits, an
// alpha channel is dropped and an EXIF orientation is not applied. The
// result equals cv::imread(path, IMREAD_ANYCOLOR | IMREAD_IGNORE_ORIENTATION)
// followed by cv::resize(..., INTER_CUBIC) for colour images; for a grey
// image, whose decoders give one sample a pixel, it equals that reduction
// of the image with its grey value repeated in three channels (which is
// not always cv::resize of the one-channel image: the image library rounds
// an exact half of a grey sum differently on one channel than on three).
//
// A malformed GLOBESPIN_MAX_PIXELS or GLOBESPIN_MAX_DECODE_MB
// (load/input_limits.h) is refused first (kBadMaxPixels,
// kBadMaxDecodeMegabytes). The path is opened once, without blocking;
// anything but a regular file is refused at once (kUnreadable), and every
// decoder reads that one open file. The format is told by the first bytes
// (load/formats/formats.h): anything but JPEG, PNG, TIFF, WebP, BMP, PNM
// and Radiance HDR is refused (kUnreadable) before a decoder sees it. Each
// decoder's header facts pass the one admission (load/admission.h) before
// anything is allocated for the image (kTooSmall, kTooLarge, kTooShort,
// kOverBudget). JPEG, PNG, WebP, TIFF, uncompressed BMP and PBM, PGM, PPM
// and Radiance HDR are reduced while they are decoded (an interlaced PNG
// and a lossless WebP held whole within the decode budget); PAM,
// run-length coded BMP and some TIFF kinds go through the image library's
// general decoder, a plugin loaded on first use (load/formats/general.h).
// Writes nothing to standard error. Returns kOk or why it failed
// (load/load_status.h); a fault of the image library other than running out
// of memory is kLibraryError. Throws only what `rows_needed` throws.
//
// `rows_needed`, when given, is called with the working size once it is known
// and returns the rows the caller will read; the loader may leave the other
// rows unwritten (their contents are then undefined) and skip the work for
// them. `details`, when given, receives what the load found.
//
// `options` may ask for the file's metadata (kept by the JPEG, PNG, WebP
// and TIFF decoders, each within kMaxMetadataBytes: load/decoder.h) and
// place the image in a full panorama (load/placement.h): the working image
// is then that of the full panorama, black but for the file's pixels,
// reduced as the image's rows stream (the full-size image never exists),
// and the full panorama is held to the ceiling and the budget like any
// image. A placement that is the image as it is gives the same working
// image as none.
[[nodiscard]] LoadStatus LoadWorkImage(const char* path, cv::Mat* workImage,
                                       const RowsNeeded& rows_needed = {},
                                       LoadDetails* details = nullptr,
                                       const LoadOptions& options = {});

// The same for an input already open at `fd` (the program's standard
// input), which is read but not closed. A regular file is read as
// LoadWorkImage reads one, whole from its start (its offset is left where
// the reading leaves it). Anything else (a
// pipe, a socket, a device) is first read to its end into memory, into a
// file that lives only there (memfd_create): at most the decode budget's
// bytes, as those bytes are held while the image decodes. More than that is
// kOverBudget before anything is decoded, and the bytes held are taken from
// the budget the decode has. A read that fails is kUnreadable with
// `details->open_error` set. `options` as for LoadWorkImage.
[[nodiscard]] LoadStatus LoadWorkImageFromDescriptor(
    int fd, cv::Mat* workImage, const RowsNeeded& rows_needed = {},
    LoadDetails* details = nullptr, const LoadOptions& options = {});

}  // namespace globespin

#endif  // GLOBESPIN_LOAD_PANORAMA_LOADER_H_
