// The PNG path: rows decoded by libpng and reduced as they arrive, held to
// the image library's whole-image decode and resize for every colour type
// and bit depth, and its refusals.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "animation/parameters.h"
#include "load/panorama_loader.h"
#include "reference/reference_pipeline.h"
#include "tests/support/crafted_inputs.h"
#include "tests/support/loaded_frames.h"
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

// How loading a file went in a child process: its status, and how far the
// child's peak resident memory grew while it loaded.
struct ChildLoad {
  LoadStatus status = LoadStatus::kLibraryError;
  long grown_megabytes = -1;
};
ChildLoad LoadInChild(const std::string& path) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipe_ends[0]);
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    cv::Mat work;
    const long status = static_cast<long>(LoadWorkImage(path.c_str(), &work));
    getrusage(RUSAGE_SELF, &after);
    const long result[2] = {status, (after.ru_maxrss - before.ru_maxrss) >> 10};
    _exit(write(pipe_ends[1], result, sizeof result) == sizeof result ? 0 : 1);
  }
  close(pipe_ends[1]);
  long result[2] = {-1, -1};
  const bool got = pid > 0 && read(pipe_ends[0], result, sizeof result) ==
                                  static_cast<ssize_t>(sizeof result);
  close(pipe_ends[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  if (!got) return {};
  return {static_cast<LoadStatus>(result[0]), result[1]};
}

// A chunk whose header declares more than is left of the file is refused
// before libpng allocates anything for it: 2^31-1 bytes declared, before
// or after the image data, in a file of 44 or 84 bytes, for which libpng
// would allocate (and clear) a buffer of the declared length.
TEST(PngTest, ChunksRunningPastTheEndAreRefusedBeforeAnyAllocation) {
  TempDir dir;
  const std::string path = dir.File("lying.png");
  for (const char* type : {"tEXt", "zTXt", "iTXt", "sPLT", "pCAL", "sCAL",
                           "iCCP", "eXIf", "prVt"}) {
    for (const bool after : {false, true}) {
      SCOPED_TRACE(std::string(type) + (after ? " after" : " before"));
      std::ofstream(path, std::ios::binary | std::ios::trunc)
          << testing::PngWithLyingChunk(type, after);
      const ChildLoad load = LoadInChild(path);
      EXPECT_EQ(load.status, LoadStatus::kUnreadable);
      EXPECT_GE(load.grown_megabytes, 0);
      EXPECT_LT(load.grown_megabytes, 64);
    }
  }
}

// What libpng keeps of compressed text is bounded: 100 chunks of 1 MB of
// text, 1 KB each, once cost 100 MB. The image decodes as the library
// decodes it.
TEST(PngTest, CompressedTextIsKeptWithinABound) {
  TempDir dir;
  const std::string path = dir.File("bombs.png");
  for (const bool international : {false, true}) {
    SCOPED_TRACE(international ? "iTXt" : "zTXt");
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        << testing::PngWithTextBombs(100, 1 << 20, international);
    const ChildLoad load = LoadInChild(path);
    EXPECT_EQ(load.status, LoadStatus::kOk);
    EXPECT_GE(load.grown_megabytes, 0);
    EXPECT_LT(load.grown_megabytes, 64);
    EXPECT_TRUE(testing::WorkImageEqualsTheReference(path));
  }
}

// A chunk that libpng would read whole but that is over its own limit of
// 8 MB is skipped, once the image header is read: 9 MB of text, suggested
// palette and EXIF once cost 18 to 36 MB each. Before the header, such a
// chunk fails as the library fails.
TEST(PngTest, ChunksOverLibpngsLimitAreSkipped) {
  const std::string nine_mb(9'000'000, 'a');
  const std::vector<std::pair<std::string, std::string>> chunks = {
      {"tEXt", "k" + std::string(1, '\0') + nine_mb},
      {"sPLT", "p" + std::string("\0\x08", 2) + nine_mb.substr(0, 8'999'994)},
      {"eXIf", "MM" + std::string("\0*", 2) + nine_mb},
      {"tEXt", std::string("k\0small", 7)},
  };
  TempDir dir;
  const std::string path = dir.File("long.png");
  std::ofstream(path, std::ios::binary) << testing::PngWithChunks(chunks);
  const ChildLoad load = LoadInChild(path);
  EXPECT_EQ(load.status, LoadStatus::kOk);
  EXPECT_GE(load.grown_megabytes, 0);
  EXPECT_LT(load.grown_megabytes, 16);
  EXPECT_TRUE(testing::WorkImageEqualsTheReference(path));

  std::ofstream(path, std::ios::binary | std::ios::trunc)
      << testing::PngWithChunks({chunks[0]}, true);
  EXPECT_TRUE(reference::WorkImage(path).empty());
  cv::Mat work;
  EXPECT_EQ(LoadWorkImage(path.c_str(), &work), LoadStatus::kUnreadable);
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

}  // namespace
}  // namespace globespin
