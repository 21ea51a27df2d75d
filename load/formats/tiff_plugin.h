// The TIFF decoder, kept in a plugin of its own (libglobespin_tiff.so).
//
// libtiff and the codecs it links (about eight libraries) are mapped only
// when a TIFF panorama comes, not on every JPEG run. The plugin reads the
// file's first image with libtiff and gives its rows one at a time, as
// load/row_reduction.h takes them, converted to 8 bits as the image library
// converts them for cv::imread(..., IMREAD_ANYCOLOR |
// IMREAD_IGNORE_ORIENTATION): through libtiff's own RGBA conversion (the
// routines that TIFFReadRGBAStrip and TIFFReadRGBATile use), then to
// blue-green-red, or to grey by the library's weights where it decodes the
// image as grey. The sizes it reports are libtiff's. The plugin is built
// with the program, by the same compiler: the interface below is C++.
#ifndef GLOBESPIN_LOAD_FORMATS_TIFF_PLUGIN_H_
#define GLOBESPIN_LOAD_FORMATS_TIFF_PLUGIN_H_

#include <cstdint>
#include <memory>
#include <string>

#include "load/load_status.h"
#include "load/row_reduction.h"

namespace globespin {

// What libtiff reads from the header of a TIFF's first image.
struct TiffHeader {
  uint32_t width = 0, height = 0;
  // Decoded as one sample a pixel (a grey image, or a 1-bit palette image,
  // which the image library reads as grey).
  bool grey = false;
  // Whether the plugin gives its rows: a kind whose result it gives
  // identical to the image library's (see tiff_plugin.cpp). The others are
  // left to the general decoder.
  bool streamed = false;
  // What giving the rows holds at once, in bytes, from libtiff's sizes: a
  // scanline, a strip of each plane, or a band of tiles (tile height x
  // image width), with the row conversion's buffers.
  uint64_t buffer_bytes = 0;
  // What the general decoder holds at once for the image, in bytes: the
  // whole image, 3 bytes a pixel, and a strip or tile as RGBA (4 bytes a
  // pixel), from libtiff's geometry.
  uint64_t general_decoder_bytes = 0;
  // The image's XMP packet (tag 700) and ICC profile (tag 34675), as
  // libtiff read them with its directory, once TiffImage::ReadMetadata()
  // has copied them; each is held to kMaxMetadataBytes (load/decoder.h):
  // a larger one is left, and noted.
  std::string xmp, icc;
  bool xmp_dropped = false, icc_dropped = false;
};

// A TIFF open in the plugin. Owns libtiff's handle; reads the descriptor it
// was opened on (with pread, never closing it), which must stay open while
// the object lives. Its rows (RowDecoder) may be asked for only when
// `header().streamed`, after Start(). A row fails with kUnreadable when
// libtiff cannot decode its strip or tile, and also when libtiff decodes
// past damage it reports there: any error it reports while rows are
// decoded, and the warnings of its PackBits and fax decoders (a run that
// overruns the strip, a row of the wrong length, a bad code). Its other
// warnings, such as those of the header's tags, are ignored.
class TiffImage : public RowDecoder {
 public:
  virtual const TiffHeader& header() const = 0;

  // Allocates the buffers of header().buffer_bytes: kOk, or kOutOfMemory.
  [[nodiscard]] virtual LoadStatus Start() = 0;

  // Copies the image's metadata into header() (see TiffHeader): kOk, or
  // kOutOfMemory. Throws nothing (no exception crosses into the program).
  [[nodiscard]] virtual LoadStatus ReadMetadata() noexcept = 0;
};

}  // namespace globespin

// The plugin's one entry point: opens the regular file at `fd` with libtiff
// (its first directory) and sets `*image`. libtiff's errors and warnings
// are not printed. Returns a globespin::LoadStatus as an int: kOk,
// kUnreadable (libtiff cannot read its header), kOutOfMemory. Throws
// nothing.
extern "C" int globespin_open_tiff(
    int fd, std::unique_ptr<globespin::TiffImage>* image) noexcept;

#endif  // GLOBESPIN_LOAD_FORMATS_TIFF_PLUGIN_H_
