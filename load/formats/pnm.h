// The working copy of a portable any-map panorama (PBM, PGM, PPM), made
// while its rows are read.
//
// Binary rows sit at fixed places in the file and are read where they lie;
// text rows are parsed in order. Either way load/row_reduction.h reduces
// them as they arrive, so the full-size image never exists in memory. The
// header is read and the samples turned into 8 bits exactly as the image
// library's own decoder does for cv::imread(..., IMREAD_ANYCOLOR): bitmaps
// and grey maps stay grey (a bitmap's 1 black), text samples over the
// maximum value are clamped to it and, when it is under 256, scaled to 255
// by it; binary 8-bit samples are taken as they are, whatever the maximum;
// samples of 16 bits (a maximum over 255) keep their high byte. So the
// result is identical, bit for bit, to decoding the whole file with the
// image library and resizing it.
#ifndef GLOBESPIN_LOAD_FORMATS_PNM_H_
#define GLOBESPIN_LOAD_FORMATS_PNM_H_

#include <cstdint>
#include <opencv2/core.hpp>
#include <optional>

#include "load/load_status.h"
#include "load/row_reduction.h"

namespace globespin {

// Decodes the P1 to P6 file open at `fd` (read with pread; `file_bytes`
// long) into `*workImage`, the bicubic reduction to (width / 4) x
// (height / 4), CV_8UC3 blue-green-red. Before anything is allocated for
// the image, the declared size is held to the rules of load/input_limits.h
// (kTooLarge, kTooShort); a binary file too short for all of its rows, or
// text that ends before its last sample (and the blank after it) does, is
// kTooShort. A header the image library would refuse, or text other than
// numbers, blanks and comments, is kUnreadable. nullopt for a P7 (PAM)
// file, which is not read here. Only the rows `rows_needed` returns (all
// when it is empty) are written; rows wider than load/row_reduction.h's
// CheckSizeToReduce allows are kOverBudget. Statuses: kOk, kUnreadable (also a
// read that fails), kTooSmall, kTooLarge, kTooShort, kOverBudget, kOutOfMemory,
// kLibraryError. Throws only what `rows_needed` throws, other than
// std::bad_alloc and cv::Exception.
[[nodiscard]] std::optional<LoadStatus> LoadPnmWorkImage(
    int fd, uint64_t file_bytes, cv::Mat* workImage,
    const RowsNeeded& rows_needed);

}  // namespace globespin

#endif  // GLOBESPIN_LOAD_FORMATS_PNM_H_
