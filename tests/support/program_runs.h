// Helpers of the suites that run the program end to end (cli_*_test): the
// program run as a child, its expected lines, and the files they make.
#ifndef GLOBESPIN_TESTS_SUPPORT_PROGRAM_RUNS_H_
#define GLOBESPIN_TESTS_SUPPORT_PROGRAM_RUNS_H_

#include <functional>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "tests/support/test_util.h"

namespace globespin::testing {

// The first line of every run but a batch's with --quiet or --json.
inline constexpr char kBanner[] =
    "<<< globespin  version 0.1  by the globespin authors >>>\n";

// Runs the program built with the tests on `args` in `dir` (see RunChild).
ChildRun RunGlobespin(const TempDir& dir, const std::vector<std::string>& args,
                      const ChildOptions& options = {});

// Child options with standard input from the file at `path`, with `env`
// added to the environment, or with `prepare` run first.
ChildOptions InputFrom(const std::string& path);
ChildOptions WithEnvironment(const std::vector<std::string>& env);
ChildOptions Prepared(const std::function<bool()>& prepare);

// What a single run prints before its closing line: the banner and one
// progress line per frame.
std::string BannerAndProgress();

// What a single run that writes `output_path` prints.
std::string SuccessOutput(const std::string& output_path);

// The names in `dir`, sorted.
std::vector<std::string> Files(const TempDir& dir);

// The lines of `text` without their newlines, sorted.
std::vector<std::string> SortedLines(const std::string& text);

// Writes `bytes` as the whole file at `path`.
void WriteText(const std::string& path, const std::string& bytes);

// Writes `image` at `path` encoded as the image library encodes `ext`
// (".png", ".jpg", ...).
void WriteImage(const std::string& path, const cv::Mat& image, const char* ext);

// A small synthetic panorama, written as JPEG at `path`.
void WritePanorama(const std::string& path, unsigned seed = 1,
                   cv::Size size = {400, 200});

}  // namespace globespin::testing

#endif  // GLOBESPIN_TESTS_SUPPORT_PROGRAM_RUNS_H_
