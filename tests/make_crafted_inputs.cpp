// Writes the crafted input files of tests/crafted_inputs.h into a directory,
// for bench/crafted_inputs.sh.
//
//   make_crafted_inputs DIR [JPEG]
//
// With JPEG, also writes it with EXIF orientation 6 as
// DIR/exif-orientation-6.jpg. Also writes an OpenEXR of 16384x16384 in one
// colour (DWAB, half floats), made by the image library's encoder, and the
// hostile metadata files of tests/support/metadata_files.h (named xmp-*,
// icc-* and gpano-*, for runs with --gpano --srgb).
#include <cstdio>
#include <fstream>
#include <iterator>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/crafted_inputs.h"
#include "tests/support/metadata_files.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: make_crafted_inputs DIR [JPEG]\n");
    return 2;
  }
  std::vector<globespin::testing::CraftedFile> files =
      globespin::testing::CraftedFiles();
  if (argc == 3) {
    std::ifstream in(argv[2], std::ios::binary);
    const std::string jpeg(std::istreambuf_iterator<char>(in), {});
    files.push_back({"exif-orientation-6.jpg",
                     globespin::testing::WithExifOrientation(jpeg, 6)});
  }
  {
    // DWAB, which the image library's enumeration names only from 4.7 on.
    constexpr int kDwab = 9;
    std::vector<uint8_t> exr;
    if (cv::imencode(".exr", cv::Mat(16384, 16384, CV_32FC1, cv::Scalar(0.5)),
                     exr,
                     {cv::IMWRITE_EXR_TYPE, cv::IMWRITE_EXR_TYPE_HALF,
                      cv::IMWRITE_EXR_COMPRESSION, kDwab})) {
      files.push_back(
          {"flat-16384-dwab.exr", std::string(exr.begin(), exr.end())});
    }
  }
  for (auto& hostile : globespin::testing::HostileMetadataFiles()) {
    files.push_back({hostile.name, std::move(hostile.bytes)});
  }
  for (const auto& file : files) {
    std::ofstream out(std::string(argv[1]) + "/" + file.name, std::ios::binary);
    out << file.bytes;
    if (!out) return 1;
  }
  return 0;
}
