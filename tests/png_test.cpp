// The PNG path: rows decoded by libpng and reduced as they arrive, held to
// the image library's whole-image decode and resize for every colour type
// and bit depth, and its refusals.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "animation/parameters.h"
#include "load/panorama_loader.h"
#include "reference/reference_pipeline.h"
#include "tests/support/loaded_frames.h"
#include "tests/support/metadata_files.h"
#include "tests/support/test_util.h"

namespace globespin {
namespace {

using testing::ImagesEqual;
using testing::TempDir;

struct PngKind {
  const char* name;
  int color_type;
  int bit_depth;
  bool transparency = false;  // a tRNS chunk
  bool interlaced = false;
  cv::Size size = {403, 201};
};
void PrintTo(const PngKind& c, std::ostream* os) { *os << c.name; }

// Writes a PNG of the given kind with libpng: samples from a synthetic
// panorama (its first channels, scaled to the bit depth), a palette of 256
// (or 2^depth) colours indexed by the first channel.
void WritePng(const std::string& path, const PngKind& kind) {
  const cv::Mat image = testing::SyntheticPanorama(kind.size, 7);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, f);
  png_set_compression_level(png, 1);
  png_set_IHDR(png, info, kind.size.width, kind.size.height, kind.bit_depth,
               kind.color_type,
               kind.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  const int levels = 1 << kind.bit_depth;
  std::vector<png_color> palette;
  if (kind.color_type == PNG_COLOR_TYPE_PALETTE) {
    for (int i = 0; i < levels; ++i) {
      palette.push_back({static_cast<png_byte>(i * 255 / (levels - 1)),
                         static_cast<png_byte>((i * 97) & 255),
                         static_cast<png_byte>(255 - i * 255 / (levels - 1))});
    }
    png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  }
  // Half the palette's entries half transparent, or one colour (or grey)
  // transparent.
  std::vector<png_byte> alphas(levels / 2, 100);
  png_color_16 key{};
  key.red = key.green = key.blue = key.gray = 1;
  if (kind.transparency && kind.color_type == PNG_COLOR_TYPE_PALETTE) {
    png_set_tRNS(png, info, alphas.data(), static_cast<int>(alphas.size()),
                 nullptr);
  } else if (kind.transparency) {
    png_set_tRNS(png, info, nullptr, 0, &key);
  }
  png_write_info(png, info);
  const int channels = png_get_channels(png, info);
  const int bytes = kind.bit_depth == 16 ? 2 : 1;
  std::vector<png_byte> row(png_get_rowbytes(png, info));
  const int passes = png_set_interlace_handling(png);
  for (int pass = 0; pass < passes; ++pass) {
    for (int y = 0; y < kind.size.height; ++y) {
      std::fill(row.begin(), row.end(), 0);
      const uint8_t* src = image.ptr<uint8_t>(y);
      for (int x = 0; x < kind.size.width; ++x) {
        for (int c = 0; c < channels; ++c) {
          const int v = src[3 * x + (c % 3)] ^ (c == 3 ? x & 255 : 0);
          if (kind.bit_depth < 8) {
            const int sample = v >> (8 - kind.bit_depth);
            const int at = x * kind.bit_depth;
            row[at / 8] |=
                static_cast<png_byte>(sample << (8 - kind.bit_depth - at % 8));
          } else if (bytes == 2) {
            row[2 * (x * channels + c)] = static_cast<png_byte>(v);
            row[2 * (x * channels + c) + 1] = static_cast<png_byte>(v * 7);
          } else {
            row[x * channels + c] = static_cast<png_byte>(v);
          }
        }
      }
      png_write_row(png, row.data());
    }
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
}

class PngLoadTest : public ::testing::TestWithParam<PngKind> {};

TEST_P(PngLoadTest, WorkImageEqualsWholeImageDecodeAndResize) {
  const PngKind& kind = GetParam();
  TempDir dir;
  const std::string path = dir.File("pano.png");
  WritePng(path, kind);
  EXPECT_TRUE(testing::WorkImageEqualsTheReference(path));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, PngLoadTest,
    ::testing::Values(
        PngKind{"Rgb8", PNG_COLOR_TYPE_RGB, 8},
        PngKind{"Rgb16", PNG_COLOR_TYPE_RGB, 16},
        PngKind{"RgbWithTransparentColour", PNG_COLOR_TYPE_RGB, 8, true},
        PngKind{"Rgba8", PNG_COLOR_TYPE_RGB_ALPHA, 8},
        PngKind{"Rgba16", PNG_COLOR_TYPE_RGB_ALPHA, 16},
        PngKind{"Grey8", PNG_COLOR_TYPE_GRAY, 8},
        PngKind{"Grey16", PNG_COLOR_TYPE_GRAY, 16},
        PngKind{"Grey1", PNG_COLOR_TYPE_GRAY, 1},
        PngKind{"Grey2", PNG_COLOR_TYPE_GRAY, 2},
        PngKind{"Grey4WithTransparentGrey", PNG_COLOR_TYPE_GRAY, 4, true},
        PngKind{"GreyAlpha8", PNG_COLOR_TYPE_GRAY_ALPHA, 8},
        PngKind{"GreyAlpha16", PNG_COLOR_TYPE_GRAY_ALPHA, 16},
        PngKind{"Palette8", PNG_COLOR_TYPE_PALETTE, 8},
        PngKind{"Palette4WithAlphas", PNG_COLOR_TYPE_PALETTE, 4, true},
        PngKind{"Palette1", PNG_COLOR_TYPE_PALETTE, 1},
        // Decoded whole, then reduced.
        PngKind{"Interlaced", PNG_COLOR_TYPE_RGB, 8, false, true},
        PngKind{"InterlacedGrey2", PNG_COLOR_TYPE_GRAY, 2, false, true},
        PngKind{"InterlacedRgba16", PNG_COLOR_TYPE_RGB_ALPHA, 16, false, true},
        PngKind{"InterlacedPalette4WithAlphas",
                PNG_COLOR_TYPE_PALETTE,
                4,
                true,
                true,
                {401, 203}},
        PngKind{"Tiny", PNG_COLOR_TYPE_RGB, 8, false, false, {4, 4}},
        PngKind{"OddSize4003x2001",
                PNG_COLOR_TYPE_RGB,
                8,
                false,
                false,
                {4003, 2001}}),
    [](const auto& info) { return std::string(info.param.name); });

// A PNG damaged anywhere fails as the image library fails, cut short or
// with its last chunk's checksum wrong; one under 4 pixels is too small.
TEST(PngTest, DamagedPngsFailAsTheLibraryFails) {
  TempDir dir;
  const std::string path = dir.File("pano.png");
  for (const bool interlaced : {false, true}) {
    SCOPED_TRACE(interlaced ? "interlaced" : "not interlaced");
    WritePng(path, PngKind{"", PNG_COLOR_TYPE_RGB, 8, false, interlaced});
    const std::string bytes = testing::ReadFileBytes(path);
    std::string bad_end = bytes;
    bad_end[bytes.size() - 1] ^= 0x5A;  // the end chunk's checksum
    std::string bad_data = bytes;
    bad_data[bytes.size() / 2] ^= 0x5A;
    for (const std::string& damaged :
         {bytes.substr(0, bytes.size() * 3 / 10), bytes.substr(0, 40),
          bytes.substr(0, bytes.size() - 4), bad_end, bad_data}) {
      SCOPED_TRACE(damaged.size());
      const std::string damaged_path = dir.File("damaged.png");
      std::ofstream(damaged_path, std::ios::binary) << damaged;
      const cv::Mat expected = reference::WorkImage(damaged_path);
      cv::Mat work;
      const LoadStatus status = LoadWorkImage(damaged_path.c_str(), &work);
      if (expected.empty()) {
        EXPECT_EQ(status, LoadStatus::kUnreadable);
      } else {
        ASSERT_EQ(status, LoadStatus::kOk);
        EXPECT_TRUE(ImagesEqual(expected, work, "damaged"));
      }
    }
  }
  WritePng(path, PngKind{"", PNG_COLOR_TYPE_RGB, 8, false, false, {3, 100}});
  cv::Mat work;
  EXPECT_EQ(LoadWorkImage(path.c_str(), &work), LoadStatus::kTooSmall);
}

// An interlaced PNG is decoded whole: within the decode budget, 3 bytes a
// pixel for colour and 1 for grey.
TEST(PngTest, InterlacedPngsAreHeldToTheDecodeBudget) {
  TempDir dir;
  const std::string path = dir.File("pano.png");
  setenv("GLOBESPIN_MAX_DECODE_MB", "1", 1);
  cv::Mat work;
  WritePng(path, PngKind{"", PNG_COLOR_TYPE_RGB, 8, false, true, {600, 600}});
  EXPECT_EQ(LoadWorkImage(path.c_str(), &work), LoadStatus::kOverBudget);
  WritePng(path, PngKind{"", PNG_COLOR_TYPE_GRAY, 8, false, true, {600, 600}});
  EXPECT_EQ(LoadWorkImage(path.c_str(), &work), LoadStatus::kOk);
  unsetenv("GLOBESPIN_MAX_DECODE_MB");
}

// The frames of a run on a PNG (rows reduced only where the frames read
// them) against the straightforward pipeline.
TEST(PngTest, FramesEqualTheStraightforwardPipeline) {
  TempDir dir;
  const std::string path = dir.File("pano.png");
  WritePng(path,
           PngKind{"", PNG_COLOR_TYPE_RGB, 8, false, false, {2000, 1000}});
  EXPECT_TRUE(testing::FramesEqualTheStraightforwardPipeline(path));
}

// Text chunks cost nothing, with the metadata asked for or not: libpng
// used to keep every one, each decompressed (up to 8 MB), so that 200
// compressed chunks of 1.5 MB in all took 1.6 GB and seconds to decode.
TEST(PngTest, CompressedTextChunksAreNotKept) {
  const std::string text(7900000, ' ');
  uLongf size = compressBound(text.size());
  std::string deflated(size, '\0');
  compress2(reinterpret_cast<Bytef*>(deflated.data()), &size,
            reinterpret_cast<const Bytef*>(text.data()), text.size(), 9);
  deflated.resize(size);
  std::vector<std::pair<std::string, std::string>> chunks;
  for (int i = 0; i < 100; ++i) {
    chunks.emplace_back("zTXt", std::string("Comment\0\0", 9) + deflated);
    chunks.emplace_back(
        "iTXt", std::string("XML:com.adobe.xmp\0\1\0\0\0", 22) + deflated);
  }
  TempDir dir;
  const std::string path = dir.File("text.png");
  std::ofstream(path, std::ios::binary) << testing::WithPngChunks(
      testing::PngWith(testing::SyntheticPanorama({64, 32}, 1), "", ""),
      chunks);
  for (const bool metadata : {false, true}) {
    SCOPED_TRACE(metadata);
    const testing::ContainedRun run =
        testing::RunContained(size_t{4} << 30, [&] {
          LoadOptions options;
          options.read_metadata = metadata;
          cv::Mat work;
          LoadDetails details;
          if (LoadWorkImage(path.c_str(), &work, {}, &details, options) !=
              LoadStatus::kOk) {
            return 1;
          }
          // A compressed packet is not read.
          if (!details.metadata.xmp.empty()) return 2;
          rusage usage{};
          getrusage(RUSAGE_SELF, &usage);
          return usage.ru_maxrss < (300 << 10) ? 0 : 3;
        });
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
  }
}

}  // namespace
}  // namespace globespin
