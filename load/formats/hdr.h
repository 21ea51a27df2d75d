// The working copy of a Radiance HDR panorama, made while its scanlines are
// decoded.
//
// Each scanline (run-length coded, or flat) is decoded and turned into
// 8 bits as it is read, and load/row_reduction.h reduces the rows as they
// arrive, so neither the full-size image nor its floats ever exist in
// memory. The header, the scanlines and the conversion follow the image
// library's own decoder for cv::imread(..., IMREAD_ANYCOLOR): only the
// usual "-Y height +X width" orientation; each sample the mantissa times
// 2^(exponent - 136) as a float, times 255, rounded half to even and held
// to 0..255 (a product too large for an int giving 0, as the library's
// conversion does). So the result is identical, bit for bit, to decoding
// the whole file with the image library and resizing it.
#ifndef GLOBESPIN_LOAD_FORMATS_HDR_H_
#define GLOBESPIN_LOAD_FORMATS_HDR_H_

#include <cstdint>
#include <cstdio>
#include <opencv2/core.hpp>

#include "load/load_status.h"
#include "load/row_reduction.h"

namespace globespin {

// Decodes the Radiance HDR in `file` (read from its current offset, which
// is its start; `file_bytes` long) into `*workImage`, the bicubic reduction
// to (width / 4) x (height / 4), CV_8UC3 blue-green-red. Before anything is
// allocated for the image, the declared size is held to the rules of
// load/input_limits.h (kTooLarge, kTooShort). A header the image library
// would refuse (any other orientation among them) or damaged scanlines are
// kUnreadable; data that ends before the last scanline does is kTooShort.
// Rows wider than load/row_reduction.h's CheckSizeToReduce allows are
// kOverBudget. Every scanline is decoded, in order; only the rows `rows_needed`
// returns (all when it is empty) are reduced and written. Statuses: kOk,
// kUnreadable (also a read that fails), kTooSmall, kTooLarge, kTooShort,
// kOverBudget, kOutOfMemory, kLibraryError. Throws only what `rows_needed`
// throws, other than std::bad_alloc and cv::Exception.
[[nodiscard]] LoadStatus LoadHdrWorkImage(std::FILE* file, uint64_t file_bytes,
                                          cv::Mat* workImage,
                                          const RowsNeeded& rows_needed);

}  // namespace globespin

#endif  // GLOBESPIN_LOAD_FORMATS_HDR_H_
