// The limits on what an input may declare, the header readers that give
// the declared sizes of the formats the general decoder takes, and the
// choice of decoder by a file's first bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <optional>
#include <string>
#include <vector>

#include "load/input_format.h"
#include "load/input_limits.h"
#include "load/panorama_loader.h"
#include "tests/support/crafted_inputs.h"
#include "tests/support/test_util.h"

namespace globespin {
namespace {

using testing::TempDir;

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
  // The decode budget: 48 MB unless the environment says otherwise.
  ASSERT_EQ(MaxDecodeMegabytes(), kDefaultMaxDecodeMegabytes);
  EXPECT_EQ(CheckDecodeBudget(12 << 20, 4), LoadStatus::kOk);
  EXPECT_EQ(CheckDecodeBudget((12 << 20) + 1, 4), LoadStatus::kOverBudget);
  EXPECT_EQ(CheckDecodeBudget(uint64_t{1} << 40, 0), LoadStatus::kOk);
  setenv(kMaxDecodeMegabytesVariable, "96", 1);
  EXPECT_EQ(CheckDecodeBudget((12 << 20) + 1, 4), LoadStatus::kOk);
  setenv(kMaxDecodeMegabytesVariable, "96MB", 1);
  EXPECT_EQ(MaxDecodeMegabytes(), kDefaultMaxDecodeMegabytes);
  unsetenv(kMaxDecodeMegabytesVariable);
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

// The decode budget's setting is read by the same rules, up to 2^20 MB.
TEST(InputLimitsTest, TheDecodeBudgetIsTheEnvironmentsWhenItIsAWholeNumber) {
  const struct {
    const char* setting;               // nullptr: not set
    std::optional<uint64_t> expected;  // nullopt: malformed
  } cases[] = {
      {nullptr, kDefaultMaxDecodeMegabytes},
      {"1", 1},
      {"1048576", uint64_t{1} << 20},
      {"1048577", std::nullopt},  // over 2^20
      {"48MB", std::nullopt},
      {" 48", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "(not set)");
    if (c.setting) {
      setenv(kMaxDecodeMegabytesVariable, c.setting, 1);
    } else {
      unsetenv(kMaxDecodeMegabytesVariable);
    }
    EXPECT_EQ(MaxDecodeMegabytesSetting(), c.expected);
    cv::Mat work;
    EXPECT_EQ(LoadWorkImage("/nonexistent/pano.png", &work),
              c.expected ? LoadStatus::kUnreadable
                         : LoadStatus::kBadMaxDecodeMegabytes);
  }
  unsetenv(kMaxDecodeMegabytesVariable);
}

// Files go to a decoder by their first bytes; everything but the accepted
// formats is refused, DICOM files whatever their preamble holds.
TEST(InputFormatTest, FirstBytesChooseTheDecoder) {
  TempDir dir;
  const std::string j2k = testing::EmptyJ2kCodestream(64, 64, 1);
  const struct {
    const char* name;
    std::string bytes;
    InputFormat expected;
  } cases[] = {
      {"jpeg", "\xFF\xD8\xFF\xE0", InputFormat::kJpeg},
      {"png", "\x89PNG\r\n\x1a\n", InputFormat::kPng},
      {"tiff", std::string("II*\0", 4), InputFormat::kTiff},
      {"bigtiff", std::string("MM\0+", 4), InputFormat::kTiff},
      {"webp", std::string("RIFF\x10\0\0\0WEBPVP8L", 16), InputFormat::kWebp},
      {"bmp", "BM\x36\0", InputFormat::kBmp},
      {"pgm", "P5\n4 4\n255\n", InputFormat::kPnm},
      {"pam", "P7\nWIDTH 4\n", InputFormat::kPnm},
      {"hdr", "#?RADIANCE\n", InputFormat::kRadiance},
      {"pfm", "PF\n4 4\n-1\n", InputFormat::kRefused},
      {"sun raster", "\x59\xA6\x6A\x95", InputFormat::kRefused},
      {"jpeg 2000", j2k, InputFormat::kRefused},
      {"jp2", testing::EmptyJp2(64, 64, 3), InputFormat::kRefused},
      {"openexr", std::string("v/1\x01\x02\0\0\0", 8), InputFormat::kRefused},
      {"gif", "GIF89a", InputFormat::kRefused},
      {"dicom, jpeg 2000 preamble", testing::DicomWithJ2kPreamble(64, 64),
       InputFormat::kRefused},
      {"dicom, tiff preamble", testing::DicomWithTiffPreamble(64, 64),
       InputFormat::kRefused},
      {"empty", "", InputFormat::kRefused},
      {"P", "P", InputFormat::kRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("in");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(SniffInputFormat(fd), c.expected);
    close(fd);
  }
}

}  // namespace
}  // namespace globespin
