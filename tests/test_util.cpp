/*
 * Generates noisy test panoramas, compares images exactly and manages scratch directories. A
 * failed comparison writes both images as PNG files through OpenCV, named after the running test,
 * so it has to be called from inside one.
 */
#include "tests/test_util.h"

#include <cstdlib>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <random>

namespace globespin::testing {

cv::Mat SyntheticPanorama(cv::Size size, unsigned seed, double black_fraction) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> noise(-20, 20);
  std::uniform_real_distribution<double> unit(0, 1);
  cv::Mat image(size, CV_8UC3);
  for (int y = 0; y < size.height; ++y) {
    for (int x = 0; x < size.width; ++x) {
      cv::Vec3b& px = image.at<cv::Vec3b>(y, x);
      const double u = unit(rng);
      if (u < black_fraction) {
        px = cv::Vec3b(0, 0, 0);
      } else if (u < black_fraction * 1.1) {
        px = cv::Vec3b(0, 0, 1);  // not black: takes a pixel
      } else {
        // The ramps follow position: halfway across a width of 100, blue is 50 * 255 / 100 = 127
        // before noise of up to 20 either way.
        px = cv::Vec3b(
            cv::saturate_cast<uint8_t>(x * 255 / size.width + noise(rng)),
            cv::saturate_cast<uint8_t>(y * 255 / size.height + noise(rng)),
            cv::saturate_cast<uint8_t>(((x / 7 + y / 5) % 2) * 200 +
                                       noise(rng)));
      }
    }
  }
  return image;
}

::testing::AssertionResult ImagesEqual(const cv::Mat& expected,
                                       const cv::Mat& actual,
                                       const std::string& tag) {
  // The cheap checks come first, since cv::norm throws on mismatched sizes or types.
  if (expected.size() == actual.size() && expected.type() == actual.type() &&
      cv::norm(expected, actual, cv::NORM_INF) == 0) {
    return ::testing::AssertionSuccess();
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name =
      std::string(info->test_suite_name()) + "." + info->name() + "." + tag;
  for (char& c : name) {
    // A slash from a parameterised test's name would point the files into a directory that may not
    // exist.
    if (c == '/') c = '_';
  }
  cv::imwrite(name + ".expected.png", expected);
  cv::imwrite(name + ".actual.png", actual);
  int differing = -1;
  if (expected.size() == actual.size() && expected.type() == actual.type()) {
    cv::Mat diff;
    cv::absdiff(expected, actual, diff);
    // Counts samples, not pixels: one pixel wrong in all three channels adds 3.
    differing = cv::countNonZero(diff.reshape(1));
  }
  return ::testing::AssertionFailure()
         << tag << ": images differ (" << differing
         << " differing samples); written to " << name
         << ".{expected,actual}.png";
}

TempDir::TempDir() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "globespin-test-XXXXXX")
          .string();
  // Creates the directory and fills in the name in place; without one the test cannot go on.
  if (!mkdtemp(pattern.data())) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Errors are dropped because a destructor must not throw.
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace globespin::testing
