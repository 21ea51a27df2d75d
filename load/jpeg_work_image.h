// The working copy of a JPEG panorama, made while the file is decoded.
//
// Rows are decoded one at a time and fed to the bicubic reduction as they
// arrive, so the full-size image never exists in memory and decoding costs
// what libjpeg costs. The result is identical, bit for bit, to decoding the
// whole file with the image library and resizing it; files for which that
// cannot be promised (CMYK or other component counts, an EXIF orientation
// other than "top-left") are left to the library.
#ifndef GLOBESPIN_LOAD_JPEG_WORK_IMAGE_H_
#define GLOBESPIN_LOAD_JPEG_WORK_IMAGE_H_

#include <cstdio>
#include <functional>
#include <opencv2/core.hpp>

namespace globespin {

enum class JpegLoad {
  kOk,
  kNotHandled,  // not a JPEG this path takes: use the general decoder
  kUnreadable,  // a JPEG that cannot be decoded
  kTooSmall,    // under 4 pixels wide or high
  kTooLarge,    // over the size limit the general decoder also enforces
};

// Whether the file starts like a JPEG (FF D8 FF).
bool LooksLikeJpeg(std::FILE* file);

// Decodes the JPEG in `file` (read from its start) into `*workImage`, the
// bicubic reduction to (width / 4) x (height / 4), CV_8UC3 blue-green-red.
// Damaged data that libjpeg can decode past (a truncated file, say) is
// decoded as far as possible, silently, as the image library does. Throws
// std::bad_alloc when memory runs out. Only the rows `rows_needed` returns
// (all when it is empty) are written; the decoder skips what the others need.
[[nodiscard]] JpegLoad LoadJpegWorkImage(
    std::FILE* file, cv::Mat* workImage,
    const std::function<cv::Range(cv::Size)>& rows_needed);

}  // namespace globespin

#endif  // GLOBESPIN_LOAD_JPEG_WORK_IMAGE_H_
