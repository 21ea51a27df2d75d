// Which decoder a file goes to, told by its first bytes alone.
//
// Only the formats panoramas come in are accepted; every other file is
// refused before any decoder sees it, so that no decoder we do not bound
// (JPEG 2000, DICOM, OpenEXR, GIS rasters, ...) ever runs on untrusted
// input.
#ifndef GLOBESPIN_LOAD_INPUT_FORMAT_H_
#define GLOBESPIN_LOAD_INPUT_FORMAT_H_

#include <cstddef>
#include <cstdint>

namespace globespin {

enum class InputFormat {
  kJpeg,      // FF D8 FF
  kPng,       // the PNG signature
  kTiff,      // II*, MM*, and BigTIFF's II+ and MM+
  kWebp,      // RIFF....WEBP
  kBmp,       // BM
  kPnm,       // P1 to P7 followed by a blank: PBM, PGM, PPM, PAM
  kRadiance,  // #?RADIANCE or #?RGBE
  kRefused,   // anything else, and any file marked as DICOM ("DICM" at
              // byte 128), whatever its preamble starts like
};

// The format of the regular file open at `fd`, from its first 132 bytes
// (read with pread: the offset is left as it was). A file too short to
// hold a signature is kRefused.
InputFormat SniffInputFormat(int fd);

// Reads up to `n` bytes at `offset` of the file open at `fd` into `out`
// with pread (the descriptor's offset is left as it was), going on after
// short reads; returns how many it read: fewer than `n` only at the end of
// the file or on an error.
size_t ReadAt(int fd, uint64_t offset, void* out, size_t n);

}  // namespace globespin

#endif  // GLOBESPIN_LOAD_INPUT_FORMAT_H_
