// Export of one frame as a lossless PNG still (the poster beside the
// animation, for readers that show only a first frame or no motion).
#ifndef GLOBESPIN_EXPORT_POSTER_EXPORT_H_
#define GLOBESPIN_EXPORT_POSTER_EXPORT_H_

#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

#include "export/export_file.h"

namespace globespin {

// Encodes `frame` (CV_8UC3, blue-green-red, only read) as an 8-bit RGB PNG
// of its size, pixel for pixel, into `*bytes`, with an sRGB chunk
// (perceptual intent) when `srgb` says its colours are sRGB. Returns kOk,
// or kOutOfMemory when libpng failed (it fails only for memory here);
// nothing is written to `*bytes` then.
ExportStatus EncodePosterPng(const cv::Mat& frame, std::vector<uint8_t>* bytes,
                             bool srgb = false);

// Encodes as above and writes the file at `outputPath` whole or not at all
// (export/export_file.h).
ExportStatus WritePosterPng(const char* outputPath, const cv::Mat& frame,
                            bool srgb = false);

}  // namespace globespin

#endif  // GLOBESPIN_EXPORT_POSTER_EXPORT_H_
