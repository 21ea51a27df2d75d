// The general image decoder, kept in a plugin of its own.
//
// The image library's codec module pulls in well over a hundred shared
// libraries (GDAL, HDF5, a DICOM toolkit, ...), which costs more than
// decoding a large JPEG just to load. JPEG panoramas never need it, so it
// is loaded on first use only.
#ifndef GLOBESPIN_LOAD_IMREAD_PLUGIN_H_
#define GLOBESPIN_LOAD_IMREAD_PLUGIN_H_

#include <opencv2/core.hpp>

// What the plugin's entry point found.
enum GlobespinImreadStatus {
  kGlobespinImreadOk = 0,
  kGlobespinImreadUnreadable = 1,  // not an image it can decode
  kGlobespinImreadTooSmall = 2,    // under `divisor` pixels wide or high
};

// The plugin's one entry point: decodes the image at `path` as
// cv::imread(path, cv::IMREAD_ANYCOLOR) does, writing nothing to standard
// error, and makes `*workImage` from it: three channels (grey repeated),
// reduced to 1/`divisor` of each side by cv::resize(..., cv::INTER_CUBIC).
// The decoded image is freed before returning. Errors of the conversion
// (cv::Exception, std::bad_alloc) propagate to the caller.
extern "C" int globespin_read_work_image(const char* path, int divisor,
                                         cv::Mat* workImage);

#endif  // GLOBESPIN_LOAD_IMREAD_PLUGIN_H_
