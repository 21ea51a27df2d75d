// The TIFF path: rows decoded by libtiff in its plugin and reduced as they
// arrive, held to the image library's whole-image decode and resize for the
// kinds panoramas come in (and the kinds left to the general decoder), and
// its refusals of hostile files, from libtiff's own reading of them.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "load/input_limits.h"
#include "load/panorama_loader.h"
#include "reference/reference_pipeline.h"
#include "tests/support/crafted_inputs.h"
#include "tests/support/loaded_frames.h"
#include "tests/support/test_util.h"

namespace globespin {
namespace {

using testing::ImagesEqual;
using testing::TempDir;

struct TiffKind {
  const char* name;
  uint16_t photometric;
  uint16_t bits;
  uint16_t samples;
  uint16_t compression = COMPRESSION_NONE;
  uint16_t planar = PLANARCONFIG_CONTIG;
  uint32_t tile = 0;             // tile side; 0 for strips
  uint32_t rows_per_strip = 16;  // UINT32_MAX: one strip
  cv::Size size = {203, 101};
  uint16_t extra = EXTRASAMPLE_UNASSALPHA;  // the fourth sample's kind
  uint16_t orientation = ORIENTATION_TOPLEFT;
};
void PrintTo(const TiffKind& c, std::ostream* os) { *os << c.name; }

// Sample `c` of pixel (x, y) of the kind, from a synthetic panorama: its
// red, green and blue, an alpha that varies, a palette index or a grey,
// at the kind's bit depth.
uint32_t Sample(const TiffKind& kind, const cv::Mat& image, int x, int y,
                int c) {
  if (x >= image.cols || y >= image.rows) return 0;  // a tile's padding
  const cv::Vec3b bgr = image.at<cv::Vec3b>(y, x);
  const uint32_t v = c < 3 ? bgr[2 - c] : (x * 7 + y) & 255;
  switch (kind.bits) {
    case 16:
      return v << 8 | ((v * 7 + x) & 255);
    case 8:
      return v;
    default:
      return v >> (8 - kind.bits);
  }
}

// The packed samples of `width` pixels from (x0, y): every sample of each
// pixel, or only sample `plane` when it is not -1.
std::vector<uint8_t> PackedRow(const TiffKind& kind, const cv::Mat& image,
                               int x0, int y, int width, int plane) {
  const int per_pixel = plane < 0 ? kind.samples : 1;
  const size_t bits = size_t(width) * per_pixel * kind.bits;
  std::vector<uint8_t> row((bits + 7) / 8);
  size_t at = 0;
  for (int x = x0; x < x0 + width; ++x) {
    for (int i = 0; i < per_pixel; ++i) {
      const uint32_t s = Sample(kind, image, x, y, plane < 0 ? i : plane);
      if (kind.bits == 16) {
        const auto s16 = static_cast<uint16_t>(s);
        std::memcpy(&row[at / 8], &s16, 2);  // libtiff's native order
      } else if (kind.bits == 8) {
        row[at / 8] = static_cast<uint8_t>(s);
      } else {
        row[at / 8] |= static_cast<uint8_t>(s << (8 - kind.bits - at % 8));
      }
      at += kind.bits;
    }
  }
  return row;
}

// Writes a TIFF of the kind with libtiff.
void WriteTiff(const std::string& path, const TiffKind& kind) {
  const cv::Mat image = testing::SyntheticPanorama(kind.size, 11);
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  const auto width = static_cast<uint32_t>(kind.size.width);
  const auto height = static_cast<uint32_t>(kind.size.height);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, kind.bits);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, kind.samples);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, kind.photometric);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, kind.compression);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, kind.planar);
  TIFFSetField(tif, TIFFTAG_ORIENTATION, kind.orientation);
  if ((kind.photometric == PHOTOMETRIC_RGB && kind.samples == 4) ||
      (kind.photometric != PHOTOMETRIC_RGB && kind.samples == 2)) {
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &kind.extra);
  }
  if (kind.photometric == PHOTOMETRIC_YCBCR) {
    TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  }
  std::vector<uint16_t> map[3];
  if (kind.photometric == PHOTOMETRIC_PALETTE) {
    const int levels = 1 << kind.bits;
    for (int i = 0; i < levels; ++i) {
      map[0].push_back(static_cast<uint16_t>(i * 65535 / (levels - 1)));
      map[1].push_back(static_cast<uint16_t>((i * 97 % 256) * 257 + i));
      map[2].push_back(static_cast<uint16_t>(65535 - i * 65535 / levels));
    }
    TIFFSetField(tif, TIFFTAG_COLORMAP, map[0].data(), map[1].data(),
                 map[2].data());
  }
  const bool separate = kind.planar == PLANARCONFIG_SEPARATE;
  const int planes = separate ? kind.samples : 1;
  std::vector<uint8_t> data;
  auto append = [&](const std::vector<uint8_t>& bytes) {
    data.insert(data.end(), bytes.begin(), bytes.end());
  };
  if (kind.tile != 0) {
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, kind.tile);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, kind.tile);
    for (int p = 0; p < planes; ++p) {
      for (uint32_t ty = 0; ty < height; ty += kind.tile) {
        for (uint32_t tx = 0; tx < width; tx += kind.tile) {
          data.clear();
          for (uint32_t r = 0; r < kind.tile; ++r) {
            append(PackedRow(kind, image, int(tx), int(ty + r), int(kind.tile),
                             separate ? p : -1));
          }
          ASSERT_GE(TIFFWriteEncodedTile(
                        tif, TIFFComputeTile(tif, tx, ty, 0, uint16_t(p)),
                        data.data(), tmsize_t(data.size())),
                    0);
        }
      }
    }
  } else {
    const uint32_t rows = std::min(kind.rows_per_strip, height);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows);
    for (int p = 0; p < planes; ++p) {
      for (uint32_t y0 = 0; y0 < height; y0 += rows) {
        data.clear();
        for (uint32_t y = y0; y < std::min(y0 + rows, height); ++y) {
          append(
              PackedRow(kind, image, 0, int(y), int(width), separate ? p : -1));
        }
        ASSERT_GE(
            TIFFWriteEncodedStrip(tif, TIFFComputeStrip(tif, y0, uint16_t(p)),
                                  data.data(), tmsize_t(data.size())),
            0);
      }
    }
  }
  TIFFClose(tif);
}

class TiffLoadTest : public ::testing::TestWithParam<TiffKind> {};

TEST_P(TiffLoadTest, WorkImageEqualsTheReference) {
  const TiffKind& kind = GetParam();
  TempDir dir;
  const std::string path = dir.File("pano.tif");
  WriteTiff(path, kind);
  const cv::Mat expected = reference::WorkImage(path);
  cv::Mat work;
  const LoadStatus status = LoadWorkImage(path.c_str(), &work);
  if (expected.empty()) {  // a kind the image library does not read
    EXPECT_EQ(status, LoadStatus::kUnreadable);
    return;
  }
  EXPECT_TRUE(testing::WorkImageEqualsTheReference(path));
}

constexpr uint16_t kRgb = PHOTOMETRIC_RGB;
constexpr uint16_t kBlack = PHOTOMETRIC_MINISBLACK;
constexpr uint16_t kWhite = PHOTOMETRIC_MINISWHITE;
constexpr uint16_t kPalette = PHOTOMETRIC_PALETTE;
constexpr uint16_t kSeparate = PLANARCONFIG_SEPARATE;
constexpr uint16_t kContig = PLANARCONFIG_CONTIG;

INSTANTIATE_TEST_SUITE_P(
    Kinds, TiffLoadTest,
    ::testing::Values(
        TiffKind{"Rgb8", kRgb, 8, 3},
        TiffKind{"Rgb8Lzw", kRgb, 8, 3, COMPRESSION_LZW},
        TiffKind{"Rgb8DeflateOneStrip", kRgb, 8, 3, COMPRESSION_ADOBE_DEFLATE,
                 kContig, 0, UINT32_MAX},
        TiffKind{"Rgb8PackBits", kRgb, 8, 3, COMPRESSION_PACKBITS},
        TiffKind{"Rgb8Planar", kRgb, 8, 3, COMPRESSION_LZW, kSeparate},
        TiffKind{"Rgb8Tiled", kRgb, 8, 3, COMPRESSION_ADOBE_DEFLATE, kContig,
                 48},
        TiffKind{"Rgb16", kRgb, 16, 3, COMPRESSION_LZW},
        TiffKind{"Rgb16Planar", kRgb, 16, 3, COMPRESSION_NONE, kSeparate},
        TiffKind{"Rgb16Tiled", kRgb, 16, 3, COMPRESSION_NONE, kContig, 32},
        TiffKind{"RgbaUnassociated", kRgb, 8, 4},
        TiffKind{"RgbaAssociated",
                 kRgb,
                 8,
                 4,
                 COMPRESSION_LZW,
                 kContig,
                 0,
                 16,
                 {203, 101},
                 EXTRASAMPLE_ASSOCALPHA},
        TiffKind{"RgbaUnspecified",
                 kRgb,
                 8,
                 4,
                 COMPRESSION_NONE,
                 kContig,
                 0,
                 16,
                 {203, 101},
                 EXTRASAMPLE_UNSPECIFIED},
        TiffKind{"Rgba16", kRgb, 16, 4, COMPRESSION_ADOBE_DEFLATE},
        TiffKind{"Rgba8PlanarTiledLeftToGeneral", kRgb, 8, 4, COMPRESSION_NONE,
                 kSeparate, 32},
        TiffKind{"Rgba8Planar", kRgb, 8, 4, COMPRESSION_NONE, kSeparate},
        TiffKind{"Grey8", kBlack, 8, 1},
        TiffKind{"Grey8MinIsWhite", kWhite, 8, 1, COMPRESSION_LZW},
        TiffKind{"Grey16", kBlack, 16, 1, COMPRESSION_ADOBE_DEFLATE},
        TiffKind{"GreyAlpha8", kBlack, 8, 2},
        TiffKind{"Grey8Tiled", kBlack, 8, 1, COMPRESSION_PACKBITS, kContig, 16},
        TiffKind{"Grey1", kBlack, 1, 1},
        TiffKind{"Fax4", kWhite, 1, 1, COMPRESSION_CCITTFAX4},
        TiffKind{"Fax3OneStrip", kWhite, 1, 1, COMPRESSION_CCITTFAX3, kContig,
                 0, UINT32_MAX},
        TiffKind{"Fax4Tiled", kWhite, 1, 1, COMPRESSION_CCITTFAX4, kContig, 32},
        TiffKind{"Palette8", kPalette, 8, 1, COMPRESSION_LZW},
        TiffKind{"Palette1", kPalette, 1, 1},
        TiffKind{"Jpeg", kRgb, 8, 3, COMPRESSION_JPEG},
        TiffKind{"JpegYCbCr", PHOTOMETRIC_YCBCR, 8, 3, COMPRESSION_JPEG},
        TiffKind{"JpegTiled", kRgb, 8, 3, COMPRESSION_JPEG, kContig, 64},
        TiffKind{"JpegGrey", kBlack, 8, 1, COMPRESSION_JPEG},
        // Left to the general decoder.
        TiffKind{"Palette4", kPalette, 4, 1}, TiffKind{"Grey4", kBlack, 4, 1},
        TiffKind{"Cmyk", PHOTOMETRIC_SEPARATED, 8, 4},
        TiffKind{"BottomUp",
                 kRgb,
                 8,
                 3,
                 COMPRESSION_NONE,
                 kContig,
                 0,
                 16,
                 {203, 101},
                 EXTRASAMPLE_UNASSALPHA,
                 ORIENTATION_BOTLEFT},
        TiffKind{"OddSize1003x501",
                 kRgb,
                 8,
                 3,
                 COMPRESSION_LZW,
                 kContig,
                 0,
                 7,
                 {1003, 501}}),
    [](const auto& info) { return std::string(info.param.name); });

// A TIFF damaged in its data fails, cut short or with its strips' data
// garbled, where the image library would have shown what it could; one
// under 4 pixels is too small.
TEST(TiffTest, DamagedDataFails) {
  TempDir dir;
  const std::string path = dir.File("pano.tif");
  WriteTiff(path, TiffKind{"", kRgb, 8, 3, COMPRESSION_LZW});
  // libtiff writes the directory after the data: keep it, drop the data.
  std::string bytes = testing::ReadFileBytes(path);
  std::string garbled = bytes;
  for (size_t i = 8; i < bytes.size() / 2; ++i) garbled[i] = char(0xFF);
  std::string cut = bytes;
  cut.resize(bytes.size() / 3);
  for (const std::string& damaged : {garbled, cut}) {
    SCOPED_TRACE(damaged.size());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << damaged;
    cv::Mat work;
    EXPECT_EQ(LoadWorkImage(path.c_str(), &work), LoadStatus::kUnreadable);
  }
  WriteTiff(
      path,
      TiffKind{"", kRgb, 8, 3, COMPRESSION_NONE, kContig, 0, 16, {3, 100}});
  cv::Mat work;
  EXPECT_EQ(LoadWorkImage(path.c_str(), &work), LoadStatus::kTooSmall);
}

// Damages the data of the middle strip or tile of the TIFF at `path`, in
// place: for PackBits, runs that repeat a byte 127 times, which overrun
// it; for fax codes, two zero bytes halfway through it (a bad code, or a
// row cut short, and the rows after it out of step).
void DamageMiddleStrile(const std::string& path, uint16_t compression) {
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  ASSERT_NE(tif, nullptr);
  const uint32_t middle = TIFFNumberOfStrips(tif) / 2;
  const uint64_t offset = TIFFGetStrileOffset(tif, middle);
  const uint64_t bytes = TIFFGetStrileByteCount(tif, middle);
  TIFFClose(tif);
  std::string file = testing::ReadFileBytes(path);
  ASSERT_LE(offset + bytes, file.size());
  ASSERT_GE(bytes, 4u);
  if (compression == COMPRESSION_PACKBITS) {
    for (uint64_t i = 0; i + 1 < bytes; i += 2) {
      file[offset + i] = char(0x82);
      file[offset + i + 1] = 0x55;
    }
  } else {
    file[offset + bytes / 2] = file[offset + bytes / 2 + 1] = 0;
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc) << file;
}

// Strips and tiles that libtiff reports as damaged while it decodes them
// fail, though it decodes past the damage: PackBits runs that overrun
// their strip or tile ("Discarding N bytes to avoid buffer overrun"), fax
// codes that are wrong ("Bad code word") or give a row of the wrong length
// ("Line length mismatch", "Premature EOL"). They gave a thumbnail of what
// libtiff made of them. Each file decodes before it is damaged.
TEST(TiffTest, StripsAndTilesLibtiffReportsAsDamagedFail) {
  const TiffKind kinds[] = {
      {"PackBits grey strips", kBlack, 8, 1, COMPRESSION_PACKBITS},
      {"PackBits RGB strips", kRgb, 8, 3, COMPRESSION_PACKBITS},
      {"PackBits grey tiles", kBlack, 8, 1, COMPRESSION_PACKBITS, kContig, 32},
      {"PackBits RGB tiles", kRgb, 8, 3, COMPRESSION_PACKBITS, kContig, 32},
      {"PackBits planes", kRgb, 8, 3, COMPRESSION_PACKBITS, kSeparate},
      {"G3 strips", kWhite, 1, 1, COMPRESSION_CCITTFAX3},
      {"G3 tiles", kWhite, 1, 1, COMPRESSION_CCITTFAX3, kContig, 32},
      {"G4 strips", kWhite, 1, 1, COMPRESSION_CCITTFAX4},
      {"G4 tiles", kWhite, 1, 1, COMPRESSION_CCITTFAX4, kContig, 32},
      {"modified Huffman strips", kWhite, 1, 1, COMPRESSION_CCITTRLE},
  };
  TempDir dir;
  const std::string path = dir.File("damaged.tif");
  for (const TiffKind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    WriteTiff(path, kind);
    cv::Mat work;
    ASSERT_EQ(LoadWorkImage(path.c_str(), &work), LoadStatus::kOk);
    DamageMiddleStrile(path, kind.compression);
    EXPECT_EQ(LoadWorkImage(path.c_str(), &work), LoadStatus::kUnreadable);
  }
}

// Warnings that say nothing of the pixel data do not fail: a header whose
// description does not end in a null byte and that has a tag libtiff does
// not know decodes as the image library decodes it.
TEST(TiffTest, HarmlessWarningsDoNotFail) {
  TempDir dir;
  const std::string path = dir.File("warned.tif");
  WriteTiff(path, TiffKind{"", kRgb, 8, 3, COMPRESSION_LZW});
  TIFF* tif = TIFFOpen(path.c_str(), "r+");
  ASSERT_NE(tif, nullptr);
  TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, "an equirectangular panorama");
  TIFFSetField(tif, TIFFTAG_SOFTWARE, "globespin tests");
  TIFFRewriteDirectory(tif);
  TIFFClose(tif);
  // The directory libtiff wrote last, little-endian: its entries.
  std::string file = testing::ReadFileBytes(path);
  ASSERT_EQ(file.substr(0, 2), "II");
  auto get = [&](size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | uint8_t(file[at + i]);
    return v;
  };
  const size_t directory = get(4, 4);
  for (size_t i = 0; i < get(directory, 2); ++i) {
    const size_t entry = directory + 2 + 12 * i;
    if (get(entry, 2) == TIFFTAG_IMAGEDESCRIPTION) {
      file[get(entry + 8, 4) + get(entry + 4, 4) - 1] = 'x';
    } else if (get(entry, 2) == TIFFTAG_SOFTWARE) {
      file[entry] = char(0xE8);  // tag 65000
      file[entry + 1] = char(0xFD);
    }
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc) << file;
  EXPECT_TRUE(testing::WorkImageEqualsTheReference(path));
}

// Hostile files are refused from libtiff's own reading of their headers,
// at once: a fax image at the ceiling in 2 KB whatever way its size is
// stored (or stored twice), a small image in one huge tile, and the
// general decoder's whole image over the budget.
TEST(TiffTest, HostileFilesAreRefusedFromLibtiffsHeader) {
  using testing::TiffSize;
  struct {
    const char* name;
    std::string bytes;
    LoadStatus expected;
  } cases[] = {
      {"fax, short", testing::FaxTiff(16384, 16384, TiffSize::kShort),
       LoadStatus::kTooShort},
      {"fax, sshort", testing::FaxTiff(16384, 16384, TiffSize::kSShort),
       LoadStatus::kTooShort},
      {"fax, long8", testing::FaxTiff(16384, 16384, TiffSize::kLong8),
       LoadStatus::kTooShort},
      {"fax, BigTIFF MM", testing::FaxTiff(16384, 16384, TiffSize::kBigTiffMM),
       LoadStatus::kTooShort},
      {"fax, width twice",
       testing::FaxTiff(16384, 16384, TiffSize::kWidthTwice),
       LoadStatus::kTooShort},
      {"fax over the ceiling", testing::FaxTiff(16384, 16385, TiffSize::kShort),
       LoadStatus::kTooLarge},
      {"64x64 in one huge tile", testing::FaxTiledTiff(64, 64, 16384, 16368),
       LoadStatus::kOverBudget},
      {"shared strips", testing::SharedStripTiff(16000, 8000),
       LoadStatus::kTooShort},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("hostile.tif");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
    cv::Mat work;
    EXPECT_EQ(LoadWorkImage(path.c_str(), &work), c.expected);
    EXPECT_TRUE(work.empty());
  }
}

// What each path holds at once is held to the decode budget: the band of
// tiles the plugin reads, and the whole image the general decoder decodes.
TEST(TiffTest, TheDecodeBudgetHoldsForBothPaths) {
  TempDir dir;
  const std::string tiled = dir.File("tiled.tif");
  const std::string cmyk = dir.File("cmyk.tif");
  WriteTiff(tiled, TiffKind{"",
                            kRgb,
                            8,
                            3,
                            COMPRESSION_ADOBE_DEFLATE,
                            kContig,
                            256,
                            16,
                            {1000, 500}});
  WriteTiff(cmyk, TiffKind{"",
                           PHOTOMETRIC_SEPARATED,
                           8,
                           4,
                           COMPRESSION_ADOBE_DEFLATE,
                           kContig,
                           0,
                           16,
                           {1000, 500}});
  for (const std::string& path : {tiled, cmyk}) {
    SCOPED_TRACE(path);
    cv::Mat work;
    EXPECT_EQ(LoadWorkImage(path.c_str(), &work), LoadStatus::kOk);
    setenv(kMaxDecodeMegabytesVariable, "1", 1);
    EXPECT_EQ(LoadWorkImage(path.c_str(), &work), LoadStatus::kOverBudget);
    unsetenv(kMaxDecodeMegabytesVariable);
  }
}

}  // namespace
}  // namespace globespin
