// The formats read by the program's own decoders, row by row (BMP, the
// portable any-maps, Radiance HDR), and interlaced PNG: each kind held to
// the image library's whole-image decode and resize, and damaged or cut
// files to their statuses.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <functional>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "load/panorama_loader.h"
#include "reference/reference_pipeline.h"
#include "tests/support/loaded_frames.h"
#include "tests/support/test_util.h"

namespace globespin {
namespace {

using testing::ImagesEqual;
using testing::TempDir;

void PutLittle(std::string* out, int64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    out->push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  }
}

// A file of a given kind, and what loading it gives.
struct FileCase {
  const char* name;
  std::function<std::string()> make;
  LoadStatus expected = LoadStatus::kOk;  // kOk: equal to the reference
};
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

// Writes the case's file and loads it: kOk cases must equal the image
// library's whole-image decode and resize; the others must fail with the
// status given, the image library failing too where the file is unreadable
// or too short.
void CheckFileCase(const FileCase& c, const char* ext) {
  TempDir dir;
  const std::string path = dir.File(std::string("pano") + ext);
  std::ofstream(path, std::ios::binary) << c.make();
  if (c.expected == LoadStatus::kOk) {
    EXPECT_TRUE(testing::WorkImageEqualsTheReference(path));
    return;
  }
  cv::Mat work;
  EXPECT_EQ(LoadWorkImage(path.c_str(), &work), c.expected);
  if (c.expected == LoadStatus::kUnreadable ||
      c.expected == LoadStatus::kTooShort) {
    EXPECT_TRUE(reference::WorkImage(path).empty());
  }
}

// ---------------------------------------------------------------- BMP

struct BmpKind {
  int bits = 24;        // 1, 4, 8, 16, 24 or 32
  int header = 40;      // 12 (the old header), 40, 56, 108 or 124
  int compression = 0;  // 0 none, 1 RLE8, 3 bit fields
  bool top_down = false;
  bool grey_palette = false;
  int colours_used = 0;                // 0: all 2^bits
  std::array<uint32_t, 3> masks = {};  // red, green, blue; {}: the usual
  cv::Size size = {403, 201};
};

// A bitmap of the given kind, its samples from a synthetic panorama: a
// palette's index from the first channel, 16-bit pixels packed from all
// three (5-5-5 unless the masks say 5-6-5), 32-bit ones with a fourth byte
// that varies.
std::string Bmp(const BmpKind& k) {
  const cv::Mat image = testing::SyntheticPanorama(k.size, 5);
  const int w = k.size.width, h = k.size.height;
  const bool old = k.header == 12;
  const int entries =
      k.bits <= 8 ? (k.colours_used ? k.colours_used : 1 << k.bits) : 0;
  const std::array<uint32_t, 3> masks =
      k.masks == std::array<uint32_t, 3>{}
          ? std::array<uint32_t, 3>{0xFF0000, 0xFF00, 0xFF}
          : k.masks;
  const int masks_after = k.bits == 16 && k.compression == 3 ? 12 : 0;
  const int offset = 14 + k.header + entries * (old ? 3 : 4) + masks_after;
  std::string pixels;
  for (int i = 0; i < h; ++i) {
    const int y = k.top_down ? i : h - 1 - i;
    const uint8_t* p = image.ptr<uint8_t>(y);
    std::string row;
    if (k.compression == 1) {  // a run of one for every pixel
      for (int x = 0; x < w; ++x) {
        row += '\x01';
        row += static_cast<char>(p[3 * x]);
      }
      row += std::string(i == h - 1 ? "\0\1" : "\0\0", 2);
      pixels += row;
      continue;
    }
    if (k.bits <= 8) {
      row.assign((w * k.bits + 7) / 8, '\0');
      for (int x = 0; x < w; ++x) {
        const int index = (p[3 * x] >> (8 - k.bits)) % entries;
        row[x * k.bits / 8] = static_cast<char>(
            row[x * k.bits / 8] | index << (8 - k.bits - x * k.bits % 8));
      }
    } else {
      for (int x = 0; x < w; ++x) {
        const int b = p[3 * x], g = p[3 * x + 1], r = p[3 * x + 2];
        if (k.bits == 16) {
          PutLittle(&row,
                    masks[1] == 0x7E0 ? (r >> 3) << 11 | (g >> 2) << 5 | b >> 3
                                      : (r >> 3) << 10 | (g >> 3) << 5 | b >> 3,
                    2);
        } else {
          row += {static_cast<char>(b), static_cast<char>(g),
                  static_cast<char>(r)};
          if (k.bits == 32) row += static_cast<char>(x * 7);
        }
      }
    }
    row.resize((row.size() + 3) & ~size_t{3}, '\0');
    pixels += row;
  }
  std::string bmp = "BM";
  PutLittle(&bmp, offset + pixels.size(), 4);
  PutLittle(&bmp, 0, 4);
  PutLittle(&bmp, offset, 4);
  PutLittle(&bmp, k.header, 4);
  if (old) {
    PutLittle(&bmp, w, 2);
    PutLittle(&bmp, h, 2);
    PutLittle(&bmp, 1, 2);
    PutLittle(&bmp, k.bits, 2);
  } else {
    PutLittle(&bmp, w, 4);
    PutLittle(&bmp, k.top_down ? -h : h, 4);
    PutLittle(&bmp, 1, 2);
    PutLittle(&bmp, k.bits, 2);
    PutLittle(&bmp, k.compression, 4);
    bmp += std::string(12, '\0');  // image size, resolution
    PutLittle(&bmp, k.colours_used, 4);
    PutLittle(&bmp, 0, 4);
    if (k.header >= 56) {
      for (const uint32_t mask : masks) PutLittle(&bmp, mask, 4);
      PutLittle(&bmp, 0xFF000000u, 4);
    }
    bmp.resize(14 + k.header, '\0');
  }
  for (int i = 0; i < entries; ++i) {
    const int v = i * 255 / std::max(entries - 1, 1);
    bmp += static_cast<char>(v);
    bmp += static_cast<char>(k.grey_palette ? v : (i * 97) & 255);
    bmp += static_cast<char>(k.grey_palette ? v : 255 - v);
    if (!old) bmp += '\0';
  }
  if (masks_after) {
    for (const uint32_t mask : masks) PutLittle(&bmp, mask, 4);
  }
  return bmp + pixels;
}

// The bitmap of `kind`, changed by `damage` when given.
std::function<std::string()> MakeBmp(
    BmpKind kind, std::string (*damage)(std::string) = nullptr) {
  return [kind, damage] { return damage ? damage(Bmp(kind)) : Bmp(kind); };
}

// Damage to a file: cut, or bytes of its header changed.
std::string CutAt30Percent(std::string f) {
  return f.substr(0, f.size() * 3 / 10);
}
std::string CutByOneByte(std::string f) { return f.substr(0, f.size() - 1); }
std::string CutAt300(std::string f) { return f.substr(0, 300); }
std::string Set(std::string f, size_t at, char value) {
  f.replace(at, 1, 1, value);
  return f;
}
// The offset of a BMP's rows, its compression and its palette's length.
std::string OffsetPastTheEnd(std::string f) { return Set(f, 13, '\x7F'); }
std::string NegativeOffset(std::string f) { return Set(f, 13, '\x80'); }
std::string Rle8(std::string f) { return Set(f, 30, 1); }
std::string Over256Colours(std::string f) { return Set(Set(f, 46, 1), 47, 1); }

// The table's kinds give BmpKind's fields in order: bits, header,
// compression, top_down, grey_palette, colours_used, masks, size.
class BmpTest : public ::testing::TestWithParam<FileCase> {};
TEST_P(BmpTest, LoadsAsTheImageLibraryDecodesIt) {
  CheckFileCase(GetParam(), ".bmp");
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, BmpTest,
    ::testing::Values(
        FileCase{"Rgb24", MakeBmp({24})},
        FileCase{"Rgb24TopDown", MakeBmp({24, 40, 0, true})},
        FileCase{"Rgb24OddWidth",
                 MakeBmp({24, 40, 0, false, false, 0, {}, {401, 9}})},
        FileCase{"Bgra32", MakeBmp({32})},
        FileCase{"Bgra32BitFieldsV5", MakeBmp({32, 124, 3})},
        FileCase{"Rgb555", MakeBmp({16})},
        FileCase{"Rgb565BitFields",
                 MakeBmp({16, 40, 3, false, false, 0, {0xF800, 0x7E0, 0x1F}})},
        FileCase{"Palette8", MakeBmp({8})},
        FileCase{"Palette8Of100Colours",
                 MakeBmp({8, 40, 0, false, false, 100})},
        FileCase{"GreyPalette8", MakeBmp({8, 40, 0, false, true})},
        FileCase{"Palette4OddWidth",
                 MakeBmp({4, 40, 0, false, false, 0, {}, {403, 33}})},
        FileCase{"GreyPalette4TopDown", MakeBmp({4, 40, 0, true, true})},
        FileCase{"Palette1",
                 MakeBmp({1, 40, 0, false, false, 0, {}, {397, 41}})},
        // The old header: the image library makes every such image grey.
        FileCase{"OldHeader24", MakeBmp({24, 12})},
        FileCase{"OldHeaderPalette8", MakeBmp({8, 12})},
        // Left to the general decoder: run-length coded, and 32-bit masks
        // that the image library's versions read differently.
        FileCase{"Rle8", MakeBmp({8, 40, 1})},
        FileCase{
            "Bgra32OddMasks",
            MakeBmp({32, 108, 3, false, false, 0, {0xFF, 0xFF00, 0xFF0000}})},
        // Damaged and cut files.
        FileCase{"CutAt30Percent", MakeBmp({24}, CutAt30Percent),
                 LoadStatus::kTooShort},
        FileCase{"CutByOneByte", MakeBmp({8}, CutByOneByte),
                 LoadStatus::kTooShort},
        FileCase{"CutInThePalette", MakeBmp({8}, CutAt300),
                 LoadStatus::kUnreadable},
        FileCase{"DataOffsetPastTheEnd", MakeBmp({24}, OffsetPastTheEnd),
                 LoadStatus::kTooShort},
        FileCase{"NegativeDataOffset", MakeBmp({24}, NegativeOffset),
                 LoadStatus::kUnreadable},
        FileCase{"Rle8With24Bits", MakeBmp({24}, Rle8),
                 LoadStatus::kUnreadable},
        FileCase{"Rgb565MasksWrong",
                 MakeBmp({16, 40, 3, false, false, 0, {0xF800, 0x7F0, 0x1F}}),
                 LoadStatus::kUnreadable},
        FileCase{"Over256Colours", MakeBmp({8}, Over256Colours),
                 LoadStatus::kUnreadable},
        FileCase{"Tiny", MakeBmp({24, 40, 0, false, false, 0, {}, {3, 100}}),
                 LoadStatus::kTooSmall}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- PNM

struct PnmKind {
  int kind = 6;       // P1 to P6
  int max = 255;      // the maximum sample value
  bool over = false;  // some text samples over the maximum, to be clamped
  cv::Size size = {403, 201};
  const char* comment = "";  // put after the magic number
};

// An any-map of the given kind from a synthetic panorama: red-green-blue
// (or the first channel for grey), scaled to the maximum; a bitmap's 1
// where the first channel is over 127; text samples 17 to a line, a text
// bitmap's digits with no blank between them.
std::string Pnm(const PnmKind& k) {
  const cv::Mat image = testing::SyntheticPanorama(k.size, 9);
  const bool binary = k.kind >= 4;
  const bool bitmap = k.kind == 1 || k.kind == 4;
  const int channels = k.kind == 3 || k.kind == 6 ? 3 : 1;
  std::string pnm = "P" + std::to_string(k.kind) + "\n" + k.comment +
                    std::to_string(k.size.width) + " " +
                    std::to_string(k.size.height) + "\n" +
                    (bitmap ? "" : std::to_string(k.max) + "\n");
  for (int y = 0; y < k.size.height; ++y) {
    const uint8_t* p = image.ptr<uint8_t>(y);
    std::string bits((k.size.width + 7) / 8, '\0');
    for (int x = 0; x < k.size.width; ++x) {
      for (int c = 0; c < channels; ++c) {
        const int v = p[3 * x + 2 - c];
        // Binary samples of a byte are written as they are.
        const int sample = binary && k.max < 256 ? v : v * k.max / 255;
        if (bitmap && binary) {
          bits[x / 8] =
              static_cast<char>(bits[x / 8] | (v > 127) << (7 - x % 8));
        } else if (bitmap) {
          pnm += v > 127 ? '1' : '0';
        } else if (binary && k.max > 255) {
          pnm += {static_cast<char>(sample >> 8), static_cast<char>(sample)};
        } else if (binary) {
          pnm += static_cast<char>(sample);
        } else {
          const bool over = k.over && (x + c) % 13 == 0;
          pnm += std::to_string(over ? k.max + v : sample) +
                 ((x * channels + c) % 17 == 16 ? "\n" : " ");
        }
      }
    }
    if (bitmap && binary) pnm += bits;
    if (!binary) pnm += "\n";
  }
  return pnm;
}

std::function<std::string()> MakePnm(
    PnmKind kind, std::string (*damage)(std::string) = nullptr) {
  return [kind, damage] { return damage ? damage(Pnm(kind)) : Pnm(kind); };
}
std::string EndingInADigit(std::string f) {
  return f.substr(0, f.find_last_not_of(" \n") + 1);
}
// The byte after a number is taken whatever it is: two are needed.
std::string JunkInTheText(std::string f) {
  return Set(Set(f, f.size() / 2, 'x'), f.size() / 2 + 1, 'x');
}
std::string HeaderAlone(std::string f) { return f.substr(0, 10); }
// A PAM file, which the general decoder reads.
std::string Pam() {
  std::vector<uint8_t> bytes;
  cv::imencode(".pam", testing::SyntheticPanorama({403, 201}, 9), bytes);
  return std::string(bytes.begin(), bytes.end());
}

// The table's kinds give PnmKind's fields in order: kind, max, over, size,
// comment.
class PnmTest : public ::testing::TestWithParam<FileCase> {};
TEST_P(PnmTest, LoadsAsTheImageLibraryDecodesIt) {
  CheckFileCase(GetParam(), ".pnm");
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, PnmTest,
    ::testing::Values(
        FileCase{"BinaryColour", MakePnm({6})},
        FileCase{"BinaryColourMax1000", MakePnm({6, 1000})},
        FileCase{"BinaryColourMax100", MakePnm({6, 100})},
        FileCase{"BinaryGrey", MakePnm({5, 255, false, {401, 77}})},
        FileCase{"BinaryGrey16", MakePnm({5, 65535})},
        FileCase{"BinaryBitmapOddWidth", MakePnm({4, 1, false, {403, 57}})},
        FileCase{"TextColour", MakePnm({3})},
        FileCase{"TextColourMax15Clamped", MakePnm({3, 15, true})},
        FileCase{"TextGrey16Clamped", MakePnm({2, 4000, true})},
        FileCase{"TextGreyWithComments",
                 MakePnm({2, 255, false, {403, 201}, "# a\r#b\n \t"})},
        FileCase{"TextBitmap", MakePnm({1, 1, false, {397, 41}})},
        FileCase{"Pam", Pam},
        // Damaged and cut files.
        FileCase{"BinaryCutAt30Percent", MakePnm({6}, CutAt30Percent),
                 LoadStatus::kTooShort},
        FileCase{"BinaryCutByOneByte", MakePnm({5, 65535}, CutByOneByte),
                 LoadStatus::kTooShort},
        FileCase{"TextCutAt30Percent", MakePnm({3}, CutAt30Percent),
                 LoadStatus::kTooShort},
        // The image library needs a byte after the last number.
        FileCase{"TextEndingInADigit", MakePnm({2}, EndingInADigit),
                 LoadStatus::kTooShort},
        FileCase{"JunkInTheText", MakePnm({2}, JunkInTheText),
                 LoadStatus::kUnreadable},
        FileCase{"HeaderCut", MakePnm({6}, HeaderAlone),
                 LoadStatus::kUnreadable},
        FileCase{"MaxOver65535", MakePnm({6, 65536}), LoadStatus::kUnreadable},
        // Rows wider than the decode budget lets the reduction keep.
        FileCase{"AbsurdlyWide", MakePnm({4, 1, false, {300000, 4}}),
                 LoadStatus::kOverBudget},
        FileCase{"Tiny", MakePnm({6, 255, false, {3, 100}}),
                 LoadStatus::kTooSmall}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- HDR

struct HdrKind {
  bool coded = true;   // run-length coded scanlines (literals only)
  int flat_from = -1;  // the row from which the file goes on flat
  cv::Size size = {403, 201};
  const char* resolution = nullptr;  // a resolution line of its own
};

// A Radiance HDR from a synthetic panorama: each pixel's mantissas its
// red, green and blue, its exponent varying from 2^-2 to 2^2 times a
// mantissa's 1/256, with a few pixels black (exponent 0) and a few so
// bright that the image library's conversion gives 0.
std::string Hdr(const HdrKind& k) {
  const cv::Mat image = testing::SyntheticPanorama(k.size, 11);
  const int w = k.size.width, h = k.size.height;
  std::string hdr = "#?RADIANCE\n# made for a test\nFORMAT=32-bit_rle_rgbe\n\n";
  hdr += k.resolution
             ? k.resolution
             : "-Y " + std::to_string(h) + " +X " + std::to_string(w) + "\n";
  for (int y = 0; y < h; ++y) {
    const uint8_t* p = image.ptr<uint8_t>(y);
    std::string planes[4];
    for (int x = 0; x < w; ++x) {
      const int e = (x + y) % 97 == 0   ? 0
                    : (x + y) % 89 == 0 ? 180
                                        : 126 + (x + y) % 5;
      const char pixel[4] = {static_cast<char>(p[3 * x + 2]),
                             static_cast<char>(p[3 * x + 1]),
                             static_cast<char>(p[3 * x]), static_cast<char>(e)};
      for (int c = 0; c < 4; ++c) planes[c] += pixel[c];
    }
    if (!k.coded || (k.flat_from >= 0 && y >= k.flat_from)) {
      for (int x = 0; x < w; ++x) {
        for (int c = 0; c < 4; ++c) hdr += planes[c][x];
      }
      continue;
    }
    hdr += {'\2', '\2', static_cast<char>(w >> 8), static_cast<char>(w & 255)};
    for (const std::string& plane : planes) {
      for (int x = 0; x < w; x += 128) {
        const int n = std::min(128, w - x);
        hdr += static_cast<char>(n);
        hdr += plane.substr(x, n);
      }
    }
  }
  return hdr;
}

std::function<std::string()> MakeHdr(
    HdrKind kind, std::string (*damage)(std::string) = nullptr) {
  return [kind, damage] { return damage ? damage(Hdr(kind)) : Hdr(kind); };
}
// The image library's own writer (runs as well as literals).
std::string WrittenHdr() {
  cv::Mat floats;
  testing::SyntheticPanorama({403, 201}, 12)
      .convertTo(floats, CV_32FC3, 1.0 / 200);
  std::vector<uint8_t> bytes;
  cv::imencode(".hdr", floats, bytes);
  return std::string(bytes.begin(), bytes.end());
}
// The first scanline's width, and a literal longer than its plane.
// Where the first scanline starts: after the header and "-Y 201 +X 403\n".
constexpr size_t kFirstScanline = 67;
std::string WrongScanlineWidth(std::string f) {
  return Set(f, kFirstScanline + 3, 1);
}
std::string LiteralPastThePlane(std::string f) {
  return Set(f, kFirstScanline + 4 + 3 * 129, '\x7F');
}
std::string WithoutFormat(std::string f) { return Set(f, 30, 'X'); }

// The table's kinds give HdrKind's fields in order: coded, flat_from,
// size, resolution.
class HdrTest : public ::testing::TestWithParam<FileCase> {};
TEST_P(HdrTest, LoadsAsTheImageLibraryDecodesIt) {
  CheckFileCase(GetParam(), ".hdr");
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, HdrTest,
    ::testing::Values(
        FileCase{"Coded", MakeHdr({})},
        FileCase{"WrittenByTheImageLibrary", WrittenHdr},
        FileCase{"Flat", MakeHdr({false})},
        FileCase{"CodedThenFlat", MakeHdr({true, 77})},
        // Too narrow to be coded: flat whatever it starts with.
        FileCase{"Narrow", MakeHdr({false, -1, {7, 41}})},
        // Damaged and cut files.
        FileCase{"CodedCutAt30Percent", MakeHdr({}, CutAt30Percent),
                 LoadStatus::kTooShort},
        FileCase{"FlatCutByOneByte", MakeHdr({false}, CutByOneByte),
                 LoadStatus::kTooShort},
        FileCase{"WrongScanlineWidth", MakeHdr({}, WrongScanlineWidth),
                 LoadStatus::kUnreadable},
        FileCase{"LiteralPastThePlane", MakeHdr({}, LiteralPastThePlane),
                 LoadStatus::kUnreadable},
        FileCase{"NoFormatLine", MakeHdr({}, WithoutFormat),
                 LoadStatus::kUnreadable},
        FileCase{"OtherOrientation",
                 MakeHdr({true, -1, {403, 201}, "+X 403 -Y 201\n"}),
                 LoadStatus::kUnreadable},
        FileCase{"Tiny", MakeHdr({true, -1, {3, 100}}), LoadStatus::kTooSmall}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace globespin
