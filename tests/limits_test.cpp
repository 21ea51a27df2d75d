// The one admission of what an input declares, its two settings, and the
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

#include "load/admission.h"
#include "load/formats/formats.h"
#include "load/input_limits.h"
#include "load/panorama_loader.h"
#include "tests/support/crafted_inputs.h"
#include "tests/support/test_util.h"

namespace globespin {
namespace {

using testing::TempDir;

TEST(AdmissionTest, TheRulesHoldAtTheirBoundsInTheirOrder) {
  const InputLimits limits;  // the defaults: 2^28 pixels, 48 MB
  auto facts = [](uint64_t width, uint64_t height, uint64_t whole = 0,
                  uint64_t least = 0) {
    HeaderFacts f;
    f.width = width;
    f.height = height;
    f.whole_bytes = whole;
    f.least_file_bytes = least;
    return f;
  };
  const struct {
    const char* name;
    HeaderFacts facts;
    uint64_t bytes;
    LoadStatus expected;
  } cases[] = {
      {"at the ceiling", facts(16384, 16384), 1 << 20, LoadStatus::kOk},
      {"one row over", facts(16384, 16385), 1 << 30, LoadStatus::kTooLarge},
      {"512 pixels a byte", facts(8192, 4096), 65536, LoadStatus::kOk},
      {"a byte short", facts(8192, 4096), 65535, LoadStatus::kTooShort},
      {"sides of 2^32", facts(UINT32_MAX, UINT32_MAX), 1,
       LoadStatus::kTooLarge},
      {"a side of 2^30, few rows", facts(uint64_t{1} << 30, 4), 1 << 30,
       LoadStatus::kTooLarge},
      {"sides of 2^64", facts(UINT64_MAX, UINT64_MAX), UINT64_MAX,
       LoadStatus::kTooLarge},
      {"three rows", facts(8192, 3), 1 << 20, LoadStatus::kTooSmall},
      {"too small before too large", facts(3, uint64_t{1} << 40), 1,
       LoadStatus::kTooSmall},
      {"rows at fixed places, all there", facts(64, 64, 0, 12342), 12342,
       LoadStatus::kOk},
      {"rows at fixed places, one byte missing", facts(64, 64, 0, 12343), 12342,
       LoadStatus::kTooShort},
      {"whole image at the budget", facts(4096, 4096, 48 << 20), 1 << 20,
       LoadStatus::kOk},
      {"whole image a byte over", facts(4096, 4096, (48 << 20) + 1), 1 << 20,
       LoadStatus::kOverBudget},
      // 256 bytes for each pixel of a row: 196,608 pixels fill 48 MB.
      {"rows at the budget", facts(196608, 16), 1 << 20, LoadStatus::kOk},
      {"rows over the budget", facts(196609, 16), 1 << 20,
       LoadStatus::kOverBudget},
      {"too short before over budget", facts(196609, 16, 0, 1 << 21), 1 << 20,
       LoadStatus::kTooShort},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Admit(c.facts, c.bytes, limits), c.expected);
  }
  // The settings in force: 48 MB unless the environment says otherwise.
  ASSERT_EQ(LimitsInForce().max_decode_bytes, uint64_t{48} << 20);
  setenv(kMaxDecodeMegabytesVariable, "96", 1);
  EXPECT_EQ(LimitsInForce().max_decode_bytes, uint64_t{96} << 20);
  setenv(kMaxDecodeMegabytesVariable, "96MB", 1);
  EXPECT_EQ(LimitsInForce().max_decode_bytes, uint64_t{48} << 20);
  unsetenv(kMaxDecodeMegabytesVariable);
}

// Every decoder is held to the same rules, from its own reading of its
// header: one row per format, the same hostile sizes in each column. (PAM,
// whose header only the image library reads, is held by the library's own
// limit: see PamOverTheBudget among the program's refused inputs.)
TEST(AdmissionTest, EveryDecoderIsHeldToTheSameRules) {
  using Make = std::string (*)(int width, int height);
  const struct {
    const char* format;
    Make make;
  } rows[] = {
      {"JPEG", testing::BaselineJpegDeclaring},
      {"PNG", [](int w, int h) { return testing::ZeroPng(w, h, false, true); }},
      {"TIFF", testing::SharedStripTiff},
      {"WebP", testing::WebpHeader},
      {"BMP", testing::BmpHeader},
      {"PNM", testing::PgmHeader},
      {"PNM",
       [](int w, int h) {
         return "P4\n" + std::to_string(w) + " " + std::to_string(h) + "\n";
       }},
      {"Radiance HDR",
       [](int w, int h) { return testing::FlatHdr(w, h, 200); }},
  };
  InputLimits ceiling_below;
  ceiling_below.max_pixels = 8192 * 4096 - 1;
  InputLimits one_megabyte;
  one_megabyte.max_decode_bytes = 1 << 20;
  const struct {
    const char* name;
    int width, height;
    InputLimits limits;
    size_t padded_to;  // the file's bytes at least (zeros after its own)
    LoadStatus expected;
  } columns[] = {
      {"three columns", 3, 64, {}, 256 << 10, LoadStatus::kTooSmall},
      {"over the ceiling", 8192, 4096, ceiling_below, 256 << 10,
       LoadStatus::kTooLarge},
      // (WebP excepted: a flat lossless WebP holds any size in a few bytes,
      // and its whole image is held to the budget instead.)
      {"a header without its data", 8192, 4096, {}, 0, LoadStatus::kTooShort},
      // 8192 pixels a row, 256 bytes each: 2 MB of rows.
      {"rows over the budget", 8192, 8, one_megabyte, 256 << 10,
       LoadStatus::kOverBudget},
  };
  TempDir dir;
  const std::string path = dir.File("in");
  for (const auto& row : rows) {
    for (const auto& column : columns) {
      SCOPED_TRACE(std::string(row.format) + ", " + column.name);
      std::string bytes = row.make(column.width, column.height);
      if (bytes.size() < column.padded_to) bytes.resize(column.padded_to);
      std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
      const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      std::FILE* stdio = fdopen(fd, "rb");
      ASSERT_NE(stdio, nullptr);
      const InputFile file{fd, stdio, bytes.size()};
      const InputFormatRow* format = SniffInputFormat(file);
      ASSERT_NE(format, nullptr);
      EXPECT_STREQ(format->name, row.format);
      cv::Mat work;
      RowSink sink(file, column.limits, {}, &work);
      const bool lossless_webp_short = std::string(row.format) == "WebP" &&
                                       column.expected == LoadStatus::kTooShort;
      EXPECT_EQ(
          format->decode(file, column.limits, &sink),
          lossless_webp_short ? LoadStatus::kOverBudget : column.expected);
      EXPECT_EQ(sink.facts().width, uint64_t(column.width));
      EXPECT_TRUE(work.empty());
      std::fclose(stdio);
    }
  }
  // The size at which a PNG used to be decoded (a 153 MB peak) while a PBM
  // was refused: 524,288 x 512, at the ceiling, rows of 128 MB.
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      << testing::ZeroPng(524288, 512, false, true)
      << std::string(1 << 20, '\0');
  cv::Mat work;
  EXPECT_EQ(LoadWorkImage(path.c_str(), &work), LoadStatus::kOverBudget);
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
// formats is refused (a format the first bytes tell is named), DICOM files
// whatever their preamble holds.
TEST(InputFormatTest, FirstBytesChooseTheDecoder) {
  TempDir dir;
  const std::string j2k = testing::EmptyJ2kCodestream(64, 64, 1);
  const struct {
    const char* name;
    std::string bytes;
    const char* format;  // nullptr: none told
    bool decoded;
  } cases[] = {
      {"jpeg", "\xFF\xD8\xFF\xE0", "JPEG", true},
      {"png", "\x89PNG\r\n\x1a\n", "PNG", true},
      {"tiff", std::string("II*\0", 4), "TIFF", true},
      {"bigtiff", std::string("MM\0+", 4), "TIFF", true},
      {"webp", std::string("RIFF\x10\0\0\0WEBPVP8L", 16), "WebP", true},
      {"bmp", "BM\x36\0", "BMP", true},
      {"pgm", "P5\n4 4\n255\n", "PNM", true},
      {"pam", "P7\nWIDTH 4\n", "PAM", true},
      {"hdr", "#?RADIANCE\n", "Radiance HDR", true},
      {"pfm", "PF\n4 4\n-1\n", "PFM", false},
      {"sun raster", "\x59\xA6\x6A\x95", "Sun raster", false},
      {"jpeg 2000", j2k, "JPEG 2000", false},
      {"jp2", testing::EmptyJp2(64, 64, 3), "JPEG 2000", false},
      {"openexr", std::string("v/1\x01\x02\0\0\0", 8), "OpenEXR", false},
      {"gif", "GIF89a", "GIF", false},
      {"dicom, jpeg 2000 preamble", testing::DicomWithJ2kPreamble(64, 64),
       "DICOM", false},
      {"dicom, tiff preamble", testing::DicomWithTiffPreamble(64, 64), "DICOM",
       false},
      {"empty", "", nullptr, false},
      {"P", "P", nullptr, false},
      {"text", "hello, world\n", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("in");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const InputFile file{fd, nullptr, c.bytes.size()};
    const InputFormatRow* row = SniffInputFormat(file);
    if (c.format == nullptr) {
      EXPECT_EQ(row, nullptr);
    } else {
      ASSERT_NE(row, nullptr);
      EXPECT_STREQ(row->name, c.format);
      EXPECT_EQ(row->decode != nullptr, c.decoded);
    }
    close(fd);
  }
}

}  // namespace
}  // namespace globespin
