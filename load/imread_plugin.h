// The general image decoder, kept in a plugin of its own.
//
// The image library's codec module pulls in well over a hundred shared
// libraries (GDAL, HDF5, a DICOM toolkit, ...), which costs more than
// decoding a large JPEG just to load. JPEG panoramas never need it, so it
// is loaded on first use only.
#ifndef GLOBESPIN_LOAD_IMREAD_PLUGIN_H_
#define GLOBESPIN_LOAD_IMREAD_PLUGIN_H_

#include <opencv2/core.hpp>

// The plugin's one entry point: decodes the image at `path` as
// cv::imread(path, cv::IMREAD_ANYCOLOR) does into `*image` (empty when the
// file is not an image it can decode), writing nothing to standard error.
// Returns 0, or 1 when the decoder threw.
extern "C" int globespin_imread(const char* path, cv::Mat* image);

#endif  // GLOBESPIN_LOAD_IMREAD_PLUGIN_H_
