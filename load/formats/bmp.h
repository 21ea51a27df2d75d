// The working copy of a BMP panorama, made while its rows are read.
//
// An uncompressed bitmap's rows sit at fixed places in the file, so each row
// is read where it lies (bottom-up files from the end of the data back) and
// load/row_reduction.h reduces it as it arrives: the full-size image never
// exists in memory. The header is read and the rows turned into 8-bit
// samples exactly as the image library's own decoder does for
// cv::imread(..., IMREAD_ANYCOLOR): 1-, 4- and 8-bit palettes (grey when
// every entry is grey, and always for the old 12-byte header), 16 bits as
// 5-5-5 or 5-6-5, 24 bits, and 32 bits with the fourth byte dropped. So the
// result is identical, bit for bit, to decoding the whole file with the
// image library and resizing it.
#ifndef GLOBESPIN_LOAD_FORMATS_BMP_H_
#define GLOBESPIN_LOAD_FORMATS_BMP_H_

#include <cstdint>
#include <opencv2/core.hpp>
#include <optional>

#include "load/load_status.h"
#include "load/row_reduction.h"

namespace globespin {

// Decodes the BMP file open at `fd` (read with pread; `file_bytes` long)
// into `*workImage`, the bicubic reduction to (width / 4) x (height / 4),
// CV_8UC3 blue-green-red. Before anything is allocated for the image, the
// declared size is held to the rules of load/input_limits.h (kTooLarge,
// kTooShort), and a file too short for all of its rows is kTooShort. A
// header the image library would refuse is kUnreadable. nullopt, having
// allocated nothing for the image, when this path leaves the file to the
// general decoder: run-length coded (RLE4, RLE8) or 32-bit with colour
// masks other than a byte each in the usual places (which the image
// library's versions read differently); the whole image it decodes is then
// held to the decode budget first (kOverBudget), as are rows wider than
// load/row_reduction.h's CheckSizeToReduce allows. Only the rows
// `rows_needed` returns (all when it is empty) are read and written.
// Statuses: kOk, kUnreadable (also a read that fails), kTooSmall,
// kTooLarge, kTooShort, kOverBudget, kOutOfMemory, kLibraryError. Throws
// only what `rows_needed` throws, other than std::bad_alloc and
// cv::Exception.
[[nodiscard]] std::optional<LoadStatus> LoadBmpWorkImage(
    int fd, uint64_t file_bytes, cv::Mat* workImage,
    const RowsNeeded& rows_needed);

}  // namespace globespin

#endif  // GLOBESPIN_LOAD_FORMATS_BMP_H_
