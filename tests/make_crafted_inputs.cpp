// Writes the crafted input files of tests/crafted_inputs.h into a directory,
// for bench/crafted_inputs.sh.
//
//   make_crafted_inputs DIR [JPEG]
//
// With JPEG, also writes it with EXIF orientation 6 as
// DIR/exif-orientation-6.jpg.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/crafted_inputs.h"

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
  for (const auto& file : files) {
    std::ofstream out(std::string(argv[1]) + "/" + file.name, std::ios::binary);
    out << file.bytes;
    if (!out) return 1;
  }
  return 0;
}
