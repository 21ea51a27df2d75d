// The working copy of a WebP panorama, made while libwebp decodes it.
//
// libwebp's incremental decoder is given the file a little more at a time
// (as much as gives it about 16 more rows) and gives its rows in order to
// load/row_reduction.h, which reduces them as they arrive. The file's bytes
// are kept as they are read (libwebp keeps a lossy image's data to its
// end). Its output rows go to a buffer that is only address space: each
// page is given back as soon as the reduction has taken its rows, so what
// stays in memory is the rows between the decoder and the reduction. A
// lossy image is decoded a macroblock row at a time; a lossless one (or a
// lossy one's alpha plane) libwebp decodes whole, 4 bytes (1 for alpha) a
// pixel, which the decode budget (load/input_limits.h) must allow. The
// result is identical, bit for bit, to decoding the whole file with the
// image library (which decodes WebP with the same libwebp) and resizing it.
#ifndef GLOBESPIN_LOAD_FORMATS_WEBP_H_
#define GLOBESPIN_LOAD_FORMATS_WEBP_H_

#include <functional>
#include <opencv2/core.hpp>

#include "load/load_status.h"

namespace globespin {

// Decodes the WebP file open at `fd` (read with pread) into `*workImage`,
// the bicubic reduction to (width / 4) x (height / 4), CV_8UC3 blue-green-
// red; an alpha channel is dropped. The size and the kind of bitstream come
// from libwebp's own header reader (WebPGetFeatures); before anything is
// allocated for the image, the size is held to the ceiling (kTooLarge) and
// what libwebp keeps for the whole image to the decode budget (kOverBudget).
// Only the rows `rows_needed` returns (all when it is empty) are written.
// Statuses: kOk, kUnreadable (not a WebP libwebp decodes, or an
// animation), kTooSmall, kTooLarge, kOverBudget, kTooShort (the file ends
// before the image does), kOutOfMemory (memory or the decoding thread),
// kLibraryError (the image library failed otherwise). Throws only what
// `rows_needed` throws.
[[nodiscard]] LoadStatus LoadWebpWorkImage(
    int fd, cv::Mat* workImage,
    const std::function<cv::Range(cv::Size)>& rows_needed);

}  // namespace globespin

#endif  // GLOBESPIN_LOAD_FORMATS_WEBP_H_
