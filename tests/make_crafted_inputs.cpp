// Writes the crafted input files of tests/crafted_inputs.h into a directory,
// for bench/crafted_inputs.sh.
//
//   make_crafted_inputs DIR
#include <cstdio>
#include <fstream>
#include <string>

#include "tests/crafted_inputs.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_crafted_inputs DIR\n");
    return 2;
  }
  for (const auto& file : globespin::testing::CraftedFiles()) {
    std::ofstream out(std::string(argv[1]) + "/" + file.name, std::ios::binary);
    out << file.bytes;
    if (!out) return 1;
  }
  return 0;
}
