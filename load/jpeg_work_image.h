// The working copy of a JPEG panorama, made while the file is decoded.
//
// Rows are decoded one at a time and fed to the bicubic reduction as they
// arrive, so the full-size image never exists in memory and decoding costs
// what libjpeg costs. The result is identical, bit for bit, to decoding the
// whole file with the image library (its EXIF orientation not applied) and
// resizing it; files for which that cannot be promised (CMYK or other
// component counts) are left to the library.
#ifndef GLOBESPIN_LOAD_JPEG_WORK_IMAGE_H_
#define GLOBESPIN_LOAD_JPEG_WORK_IMAGE_H_

#include <cstdint>
#include <cstdio>
#include <functional>
#include <opencv2/core.hpp>

namespace globespin {

enum class JpegLoad {
  kOk,
  kNotHandled,   // not a JPEG this path takes: use the general decoder
  kUnreadable,   // a JPEG that cannot be decoded, or of over kMaxJpegScans
  kTooSmall,     // under 4 pixels wide or high
  kTooLarge,     // over MaxPixels() (load/input_limits.h)
  kTooShort,     // more pixels, or coefficients, than its data can fill
  kOutOfMemory,  // memory or a thread for the decoder could not be had
};

// Progressive files of more scans are refused: each scan costs a pass over
// the whole image, and the usual encoders write 10 or fewer.
inline constexpr int kMaxJpegScans = 100;

// Whether the file open at `fd` starts like a JPEG (FF D8 FF). Reads with
// pread.
bool LooksLikeJpeg(int fd);

// Decodes the JPEG in `file` (read from its current offset, which is its
// start; `file_bytes` long) into `*workImage`, the bicubic reduction to
// (width / 4) x (height / 4), CV_8UC3 blue-green-red. The declared size is
// checked against the rules of load/input_limits.h before anything is
// allocated for the image; a progressive (or other multi-scan) file also
// needs a byte for every 1,024 bytes of the coefficients libjpeg keeps for
// the whole image (its first scan holds at least a bit for every 8x8 block).
// Damaged data that libjpeg can decode past (a truncated file, say) is
// decoded as far as possible, silently, as the image library does. Only the
// rows `rows_needed` returns (all when it is empty) are written; the
// decoder skips what the others need. libjpeg's errors return here through
// longjmp, past C frames only. Throws only the image library's
// cv::Exception for a fault other than running out of memory.
[[nodiscard]] JpegLoad LoadJpegWorkImage(
    std::FILE* file, uint64_t file_bytes, cv::Mat* workImage,
    const std::function<cv::Range(cv::Size)>& rows_needed);

}  // namespace globespin

#endif  // GLOBESPIN_LOAD_JPEG_WORK_IMAGE_H_
