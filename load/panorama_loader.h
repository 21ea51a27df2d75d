// Loading a panorama and making its working copy.
#ifndef GLOBESPIN_LOAD_PANORAMA_LOADER_H_
#define GLOBESPIN_LOAD_PANORAMA_LOADER_H_

#include <functional>
#include <opencv2/core.hpp>

#include "animation/parameters.h"
#include "load/load_status.h"
#include "load/row_reduction.h"

namespace globespin {

// Decodes the image at `path` (format chosen by its first bytes) and returns
// in `*workImage` its working copy: the bicubic reduction to (width / 4) x
// (height / 4), CV_8UC3 in blue-green-red order, with a grey image's value in
// all three channels. Samples of any depth are reduced to 8 bits, an alpha
// channel is dropped and an EXIF orientation is not applied. The result
// equals cv::imread(path, IMREAD_ANYCOLOR | IMREAD_IGNORE_ORIENTATION)
// followed by cv::resize(..., INTER_CUBIC).
//
// A malformed GLOBESPIN_MAX_PIXELS or GLOBESPIN_MAX_DECODE_MB
// (load/input_limits.h) is refused first (kBadMaxPixels,
// kBadMaxDecodeMegabytes). The path is opened once, without blocking;
// anything but a regular file is refused at once (kUnreadable), and every
// decoder reads that one open file. The format is told by the first bytes
// (load/input_format.h), and anything but JPEG, PNG, TIFF, WebP, BMP, PNM
// and Radiance HDR is refused (kUnreadable) before a decoder sees it. What
// the header declares is checked against the rules of load/input_limits.h
// before anything is allocated for the image (kTooLarge, kTooShort,
// kOverBudget). JPEG, PNG (an interlaced one decoded whole first, within
// the decode budget), WebP, uncompressed BMP and PBM, PGM and PPM files
// are reduced while they are decoded (load/formats/jpeg.h,
// load/formats/png.h, load/formats/webp.h, load/formats/bmp.h,
// load/formats/pnm.h);
// the others go through the image library's
// general decoder, a plugin loaded on first use, when the address space for
// it can be had (else kOutOfMemory). Writes nothing to standard error.
// Returns kOk or why it failed (load/
// load_status.h); a fault of the image library other than running out of
// memory is kLibraryError. Throws only std::bad_alloc, and what
// `rows_needed` throws.
//
// `rows_needed`, when given, is called with the working size once it is known
// and returns the rows the caller will read; the loader may leave the other
// rows unwritten (their contents are then undefined) and skip the work for
// them.
[[nodiscard]] LoadStatus LoadWorkImage(const char* path, cv::Mat* workImage,
                                       const RowsNeeded& rows_needed = {});

}  // namespace globespin

#endif  // GLOBESPIN_LOAD_PANORAMA_LOADER_H_
