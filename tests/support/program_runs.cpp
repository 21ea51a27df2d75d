/*
 * Runs the built program as a child process and prepares what the end-to-end tests feed it and
 * expect from it. RunGlobespin puts the binary in front of the arguments and hands over to
 * RunChild, with options from the small builders here. The expected output is assembled from the
 * same kBanner and kFrameCount constants, and directory listings and output lines are sorted so
 * that comparisons do not depend on order.
 */
#include "tests/support/program_runs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <sstream>

#include "animation/parameters.h"

namespace globespin::testing {

ChildRun RunGlobespin(const TempDir& dir, const std::vector<std::string>& args,
                      const ChildOptions& options) {
  std::vector<std::string> argv{GLOBESPIN_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunChild(argv, dir, options);
}

ChildOptions InputFrom(const std::string& path) {
  ChildOptions options;
  options.input = path;
  return options;
}

ChildOptions WithEnvironment(const std::vector<std::string>& env) {
  ChildOptions options;
  options.env = env;
  return options;
}

ChildOptions Prepared(const std::function<bool()>& prepare) {
  ChildOptions options;
  options.prepare = prepare;
  return options;
}

std::string BannerAndProgress() {
  std::string s = kBanner;
  for (int i = 1; i <= kFrameCount; ++i) {
    s += std::to_string(i) + "/" + std::to_string(kFrameCount) + " done.\n";
  }
  return s;
}

std::string SuccessOutput(const std::string& output_path) {
  return BannerAndProgress() + "generated image(" + output_path + ").\n";
}

// Lists the top level only, subdirectories included by name; the iterator's own order is
// unspecified.
std::vector<std::string> Files(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Duplicates are kept, and a final newline adds no empty line: "b\na\n" gives a, b.
std::vector<std::string> SortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

void WriteText(const std::string& path, const std::string& bytes) {
  // The temporary stream closes at the end of the statement, so the bytes are written out before
  // the function returns.
  std::ofstream(path, std::ios::binary) << bytes;
}

void WriteImage(const std::string& path, const cv::Mat& image,
                const char* ext) {
  std::vector<uint8_t> bytes;
  // A failed assertion returns from this function only, which therefore has to stay void; the
  // caller carries on.
  ASSERT_TRUE(cv::imencode(ext, image, bytes));
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void WritePanorama(const std::string& path, unsigned seed, cv::Size size) {
  WriteImage(path, SyntheticPanorama(size, seed), ".jpg");
}

}  // namespace globespin::testing
