// The working copy of a JPEG panorama, made while the file is decoded.
//
// libjpeg decodes the rows (load/formats/jpeg_guard.h) and load/row_reduction.h
// reduces them as they arrive, so the full-size image never exists in
// memory and decoding costs what libjpeg costs. The result is identical, bit
// for bit, to decoding the whole file with the image library (its EXIF
// orientation not applied) and resizing it: grey, colour, and CMYK or YCCK
// (which libjpeg gives as CMYK, turned into blue-green-red with the image
// library's arithmetic).
#ifndef GLOBESPIN_LOAD_FORMATS_JPEG_H_
#define GLOBESPIN_LOAD_FORMATS_JPEG_H_

#include <cstdint>
#include <cstdio>
#include <functional>
#include <opencv2/core.hpp>

#include "load/load_status.h"

namespace globespin {

// Decodes the JPEG in `file` (read from its current offset, which is its
// start; `file_bytes` long) into `*workImage`, the bicubic reduction to
// (width / 4) x (height / 4), CV_8UC3 blue-green-red; a component count
// other than 1, 3 or 4 is kUnreadable. The declared size is checked against the
// rules of load/input_limits.h before anything is allocated for the image;
// a progressive (or other multi-scan) file also needs a byte for every
// 1,024 bytes of the coefficients libjpeg keeps for the whole image (its
// first scan holds at least a bit for every 8x8 block), and may have at
// most kMaxJpegScans scans (load/formats/jpeg_guard.h; kUnreadable beyond).
// Damaged data that libjpeg can decode past is decoded as far as possible,
// silently, as the image library does; data that ends before the image
// does, wherever it ends, is kTooShort (a file that lacks only its end
// marker decodes). Only the rows `rows_needed` returns (all when it is
// empty) are written; the decoder skips what the others need (reading the
// data of the last ones only when the file does not end with its end
// marker, to tell a missing marker from a cut). Statuses: kOk,
// kUnreadable, kTooSmall, kTooLarge, kTooShort, kOutOfMemory (memory or the
// decoding thread), kLibraryError (the image library failed otherwise).
// Throws only what `rows_needed` throws, other than std::bad_alloc and
// cv::Exception.
//
// With a second core idle, a large file is decoded by two decoders side by
// side, each for a part of the wanted rows (load/row_reduction.h,
// ReduceToWorkImageInTwo): never a progressive file, never while side work
// runs inline (platform/beside.h: a batch worker), and only from a size at
// which the second decoder, which also reads the data of the rows above its
// own, saves time, while another processor would idle
// (platform/idle_processor.h); and never when the thread may run on one
// processor only. The working image is the same bytes either way. `split`
// chooses (kWherePossible leaves out the size and idle rules, kNever splits
// nothing);
// `*was_split`, when given, says whether the decode was split.
enum class JpegDecodeSplit { kWhenLarge, kWherePossible, kNever };
[[nodiscard]] LoadStatus LoadJpegWorkImage(
    std::FILE* file, uint64_t file_bytes, cv::Mat* workImage,
    const std::function<cv::Range(cv::Size)>& rows_needed,
    JpegDecodeSplit split = JpegDecodeSplit::kWhenLarge,
    bool* was_split = nullptr);

}  // namespace globespin

#endif  // GLOBESPIN_LOAD_FORMATS_JPEG_H_
