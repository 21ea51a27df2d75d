// The general image decoder, kept in a plugin of its own.
//
// The image library's codec module pulls in well over a hundred shared
// libraries (GDAL, HDF5, a DICOM toolkit, ...), which costs more than
// decoding a large JPEG just to load. JPEG panoramas never need it, so it
// is loaded on first use only.
#ifndef GLOBESPIN_LOAD_FORMATS_IMREAD_PLUGIN_H_
#define GLOBESPIN_LOAD_FORMATS_IMREAD_PLUGIN_H_

#include <opencv2/core.hpp>

#include "load/load_status.h"

// The plugin's one entry point: decodes the regular file open at `fd` as
// cv::imread(path, cv::IMREAD_ANYCOLOR | cv::IMREAD_IGNORE_ORIENTATION) does
// (an EXIF orientation is not applied) into `*image` (CV_8UC1 for grey,
// else CV_8UC3 blue-green-red), writing nothing to standard error. The
// decoders read the file through /proc/self/fd/`fd`, which names the open
// file, not its path: they see the file the caller opened, even if the path
// has been replaced since. The image library runs on the calling thread
// only. Returns a globespin::LoadStatus as an int: kOk, kUnreadable (not an
// image it can decode), kTooLarge (over the image library's size limit),
// kOutOfMemory, kNoDescriptors or kLibraryError. Throws nothing.
extern "C" int globespin_read_image(int fd, cv::Mat* image) noexcept;

#endif  // GLOBESPIN_LOAD_FORMATS_IMREAD_PLUGIN_H_
