// Loading a panorama and making its working copy.
#ifndef GLOBESPIN_LOAD_PANORAMA_LOADER_H_
#define GLOBESPIN_LOAD_PANORAMA_LOADER_H_

#include <functional>
#include <opencv2/core.hpp>

#include "thumbnail/parameters.h"

namespace globespin {

enum class LoadStatus {
  kOk,
  kUnreadable,  // not an image we can decode
  kTooSmall,    // under kWorkDivisor pixels wide or high
  kTooLarge,    // over 2^20 pixels wide or high, or 2^30 pixels in all
  kNoDecoder,   // the general decoder plugin is not installed
};

// Decodes the image at `path` (format chosen by its first bytes) and returns
// in `*workImage` its working copy: the bicubic reduction to (width / 4) x
// (height / 4), CV_8UC3 in blue-green-red order, with a grey image's value in
// all three channels. Samples of any depth are reduced to 8 bits and an alpha
// channel is dropped. The result equals cv::imread(path, IMREAD_ANYCOLOR)
// followed by cv::resize(..., INTER_CUBIC). JPEG files are reduced while
// they are decoded; everything else goes through the image library's general
// decoder, a plugin loaded on first use. Writes nothing to standard error.
// Throws std::bad_alloc or cv::Exception when memory runs out.
//
// `rows_needed`, when given, is called with the working size once it is known
// and returns the rows the caller will read; the loader may leave the other
// rows unwritten (their contents are then undefined) and skip the work for
// them.
using RowsNeeded = std::function<cv::Range(cv::Size work_size)>;
[[nodiscard]] LoadStatus LoadWorkImage(const char* path, cv::Mat* workImage,
                                       const RowsNeeded& rows_needed = {});

}  // namespace globespin

#endif  // GLOBESPIN_LOAD_PANORAMA_LOADER_H_
