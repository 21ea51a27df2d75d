// Crafted input files: headers that declare far more pixels than their data
// fills, or more than the ceiling, in the formats the loader reads, made
// here rather than stored. The CLI tests run the program on them and
// bench/crafted_inputs.sh measures what each run costs.
#ifndef GLOBESPIN_TESTS_SUPPORT_CRAFTED_INPUTS_H_
#define GLOBESPIN_TESTS_SUPPORT_CRAFTED_INPUTS_H_

#include <string>
#include <utility>
#include <vector>

namespace globespin::testing {

// A progressive JPEG declaring width x height whose first (DC) scan, made
// for a 16x16 image, appears `scans` times, then the end of the image.
std::string ProgressiveJpegBomb(int width, int height, int scans);

// A 16x16 baseline JPEG whose frame header declares width x height.
std::string BaselineJpegDeclaring(int width, int height);

// A 64x32 progressive JPEG of noise whose last scan is repeated until the
// file has `scans` scans.
std::string ProgressiveJpegOfScans(int scans);

// An 8-bit PNG of width x height zeros, grey or (if `colour`) colour, its
// data complete (deflate at its best, about 1,030:1) when `complete`, else
// cut after 1 KiB of it.
std::string ZeroPng(int width, int height, bool complete, bool colour = false);

// A 64x32 colour PNG whose last chunk, of type `type`, declares 2^31-1
// bytes and holds 3: straight after the header (44 bytes in all) or after
// the image data.
std::string PngWithLyingChunk(const std::string& type, bool after_image_data);

// A 64x32 colour PNG with `chunks` (each a type and its data) after its
// header chunk, or before it when `before_header`.
std::string PngWithChunks(
    const std::vector<std::pair<std::string, std::string>>& chunks,
    bool before_header = false);

// A 64x32 colour PNG holding, before its image data, `chunks` compressed
// text chunks (zTXt, or iTXt when `international`) of `text_bytes` letters
// each, deflated (about 1,000:1).
std::string PngWithTextBombs(int chunks, size_t text_bytes, bool international);

// A grey 8-bit Deflate TIFF of width x height whose strips (64 rows each)
// all point at the same compressed strip of zeros.
std::string SharedStripTiff(int width, int height);

// A Radiance HDR of width x height in one colour, run-length coded (the
// format's best, about 16 pixels a byte), cut to `keep` bytes if nonzero.
std::string FlatHdr(int width, int height, size_t keep = 0);

// Headers alone, with a few bytes of data: a binary PGM, a 24-bit BMP and
// a lossless WebP declaring width x height.
std::string PgmHeader(int width, int height);
std::string BmpHeader(int width, int height);
std::string WebpHeader(int width, int height);

// An 8-bit run-length coded BMP of width x height in one colour (runs of
// 255 pixels, about 127 pixels a byte).
std::string FlatRleBmp(int width, int height);

// A lossless WebP of width x height in one colour: a lossless bitstream
// whose prefix codes each have one symbol, so that every pixel costs no
// bits, padded with zeros to `bytes` when that is larger; in a VP8L chunk,
// or (`bare`) straight after the RIFF header, with no chunk header at all,
// which libwebp reads too.
std::string FlatLosslessWebp(int width, int height, size_t bytes = 0,
                             bool bare = false);

// How a fax-coded (G4, all white) TIFF of width x height declares its size.
enum class TiffSize {
  kShort,       // SHORT width and height (the usual)
  kSShort,      // SSHORT
  kSLong,       // SLONG
  kLong8,       // LONG8, its value out of line
  kBigTiff,     // BigTIFF, LONG8, little-endian
  kBigTiffMM,   // BigTIFF, big-endian
  kWidthTwice,  // the width tag twice: `width` first, then 16
};
std::string FaxTiff(int width, int height, TiffSize how);

// A width x height TIFF stored in one fax-coded tile of
// tile_width x tile_height.
std::string FaxTiledTiff(int width, int height, int tile_width,
                         int tile_height);

// A JPEG 2000 codestream of width x height of `components` (1 or 3) whose
// packets are all empty (a flat image), and the same in a .jp2 file.
std::string EmptyJ2kCodestream(int width, int height, int components);
std::string EmptyJp2(int width, int height, int components);

// DICOM files (preamble, "DICM", the file meta group, pixel data) whose
// preamble another decoder reads: a JPEG 2000 codestream of width x height,
// or a TIFF header whose one strip, width x height raw 8-bit grey, is the
// pixel data, cut short after 4 KiB.
std::string DicomWithJ2kPreamble(int width, int height);
std::string DicomWithTiffPreamble(int width, int height);

// A width x height JPEG with four components, stored as CMYK or (`ycck`)
// YCCK, with the Adobe marker libjpeg writes: noise, or one colour when
// `flat`.
std::string CmykJpeg(int width, int height, bool ycck, bool flat);

// `jpeg` with an APP1 Exif block giving `orientation` after its SOI marker.
std::string WithExifOrientation(const std::string& jpeg, int orientation);

// The crafted files of the bad-input table with their names, as the
// benchmark writes them.
struct CraftedFile {
  std::string name;
  std::string bytes;
};
std::vector<CraftedFile> CraftedFiles();

}  // namespace globespin::testing

#endif  // GLOBESPIN_TESTS_SUPPORT_CRAFTED_INPUTS_H_
