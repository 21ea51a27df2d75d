// The limits on what an input may declare, and the header readers that
// give the declared sizes of the formats the general decoder takes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <optional>
#include <string>
#include <vector>

#include "load/declared_size.h"
#include "load/input_limits.h"
#include "load/panorama_loader.h"
#include "tests/support/test_util.h"

namespace globespin {
namespace {

using testing::TempDir;

// The header readers against files the image library writes: every format
// whose size the loader reads itself.
TEST(InputLimitsTest, HeadersDeclareTheSizeTheEncoderWrote) {
  TempDir dir;
  const cv::Mat colour = testing::SyntheticPanorama({37, 23}, 4);
  cv::Mat grey, hdr;
  cv::extractChannel(colour, grey, 0);
  colour.convertTo(hdr, CV_32FC3, 1.0 / 255);
  const struct {
    const char* ext;
    const cv::Mat& image;
  } cases[] = {{".png", colour}, {".tiff", colour}, {".webp", colour},
               {".bmp", colour}, {".ppm", colour},  {".pgm", grey},
               {".pam", colour}, {".pfm", hdr},     {".hdr", hdr},
               {".ras", colour}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext);
    const std::string path = dir.File(std::string("image") + c.ext);
    ASSERT_TRUE(cv::imwrite(path, c.image));
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::optional<DeclaredSize> size = ReadDeclaredSize(fd);
    close(fd);
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(size->width, 37u);
    EXPECT_EQ(size->height, 23u);
  }
  // Lossy WebP has a header of its own.
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(
      cv::imencode(".webp", colour, bytes, {cv::IMWRITE_WEBP_QUALITY, 50}));
  const std::string path = dir.File("lossy.webp");
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const std::optional<DeclaredSize> size = ReadDeclaredSize(fd);
  close(fd);
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(size->width, 37u);
  EXPECT_EQ(size->height, 23u);
}

TEST(InputLimitsTest, TheRulesHoldAtTheirBounds) {
  ASSERT_EQ(MaxPixels(), kDefaultMaxPixels);
  const struct {
    const char* name;
    DeclaredSize size;
    uint64_t bytes;
    LoadStatus expected;
  } cases[] = {
      {"at the ceiling", {16384, 16384}, 1 << 20, LoadStatus::kOk},
      {"one row over", {16384, 16385}, 1 << 30, LoadStatus::kTooLarge},
      {"512 pixels a byte", {8192, 4096}, 65536, LoadStatus::kOk},
      {"a byte short", {8192, 4096}, 65535, LoadStatus::kTooShort},
      {"sides of 2^32", {UINT32_MAX, UINT32_MAX}, 1, LoadStatus::kTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckDeclaredSize(c.size, c.bytes), c.expected);
  }
}

// The ceiling is the environment's when it is a whole number from 1 to
// 2^40; anything else set there is refused before the file is opened.
TEST(InputLimitsTest, TheCeilingIsTheEnvironmentsWhenItIsAWholeNumber) {
  const struct {
    const char* setting;               // nullptr: not set
    std::optional<uint64_t> expected;  // nullopt: malformed
  } cases[] = {
      {nullptr, kDefaultMaxPixels},
      {"1000", 1000},
      {"1", 1},
      {"0100", 100},
      {"1099511627776", uint64_t{1} << 40},
      {"1099511627777", std::nullopt},  // over 2^40
      {"0", std::nullopt},
      {"", std::nullopt},
      {" 100", std::nullopt},
      {"100 ", std::nullopt},
      {"100x", std::nullopt},
      {"+100", std::nullopt},
      {"1e9", std::nullopt},
      {"-5", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "(not set)");
    if (c.setting) {
      setenv(kMaxPixelsVariable, c.setting, 1);
    } else {
      unsetenv(kMaxPixelsVariable);
    }
    EXPECT_EQ(MaxPixelsSetting(), c.expected);
    EXPECT_EQ(MaxPixels(), c.expected.value_or(kDefaultMaxPixels));
    // A missing file: unreadable, unless the setting is refused first.
    cv::Mat work;
    EXPECT_EQ(LoadWorkImage("/nonexistent/pano.png", &work),
              c.expected ? LoadStatus::kUnreadable : LoadStatus::kBadMaxPixels);
  }
  unsetenv(kMaxPixelsVariable);
}

}  // namespace
}  // namespace globespin
