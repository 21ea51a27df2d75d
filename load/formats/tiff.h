// The working copy of a TIFF panorama, made while libtiff decodes it.
//
// libtiff runs in a plugin of its own (load/formats/tiff_plugin.h), loaded on
// the first TIFF. Its rows go to load/row_reduction.h as they are decoded, so
// the full-size image never exists in memory: a decode costs the working
// image, the rows being reduced and what libtiff reads at once (a
// scanline, a strip of each plane or a band of tiles, and the raw strip or
// tile), which the decode budget must allow. The sizes are libtiff's. The
// result is identical, bit for bit, to decoding the whole file with the
// image library and resizing it.
#ifndef GLOBESPIN_LOAD_FORMATS_TIFF_H_
#define GLOBESPIN_LOAD_FORMATS_TIFF_H_

#include <cstdint>
#include <opencv2/core.hpp>
#include <optional>

#include "load/load_status.h"
#include "load/row_reduction.h"

namespace globespin {

// Decodes the first image of the TIFF open at `fd` (a regular file of
// `file_bytes` bytes; read with pread, never closed) into `*workImage`, the
// bicubic reduction to (width / 4) x (height / 4), CV_8UC3 blue-green-red,
// reducing only the rows `rows_needed` returns (all when it is empty) but
// decoding every row, so that damage anywhere fails the decode. The size
// libtiff reads is checked against the rules of load/input_limits.h before
// anything is allocated for the image, and so is what the decode holds at
// once against the decode budget. nullopt, having allocated nothing for
// the image, for a kind this path does not give as the image library does
// (see load/formats/tiff_plugin.cpp): the general decoder then reads the file,
// which the decode budget allows for the whole image (3 bytes a pixel).
// Statuses: kOk, kUnreadable (libtiff cannot read it, or its data is
// damaged or cut, also where libtiff decodes past damage it reports; see
// load/formats/tiff_plugin.h), kTooSmall, kTooLarge, kTooShort, kOverBudget,
// kOutOfMemory, kNoDescriptors or kNoDecoder (the plugin could not be
// loaded), kLibraryError. Throws only what `rows_needed` throws, other than
// std::bad_alloc and cv::Exception.
[[nodiscard]] std::optional<LoadStatus> LoadTiffWorkImage(
    int fd, uint64_t file_bytes, cv::Mat* workImage,
    const RowsNeeded& rows_needed);

}  // namespace globespin

#endif  // GLOBESPIN_LOAD_FORMATS_TIFF_H_
