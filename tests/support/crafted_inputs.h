// Crafted input files: headers that declare far more pixels than their data
// fills, or more than the ceiling, in the formats the loader reads, made
// here rather than stored. The CLI tests run the program on them and
// bench/crafted_inputs.sh measures what each run costs.
#ifndef GLOBESPIN_TESTS_SUPPORT_CRAFTED_INPUTS_H_
#define GLOBESPIN_TESTS_SUPPORT_CRAFTED_INPUTS_H_

#include <string>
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
