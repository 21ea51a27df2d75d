#include "load/formats/bmp.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "load/formats/general.h"

namespace globespin {
namespace {

enum Compression { kRgb = 0, kRle8 = 1, kRle4 = 2, kBitFields = 3 };

struct Colour {
  uint8_t b = 0, g = 0, r = 0;
};

// The image library's grey of a blue-green-red pixel: weights of 0.299,
// 0.587 and 0.114 in 14-bit fixed point, rounded.
uint8_t Grey(int b, int g, int r) {
  constexpr int kShift = 14;
  constexpr int kRed = static_cast<int>(0.299 * (1 << kShift) + 0.5);
  constexpr int kGreen = static_cast<int>(0.587 * (1 << kShift) + 0.5);
  constexpr int kBlue = (1 << kShift) - kRed - kGreen;
  return static_cast<uint8_t>(
      (b * kBlue + g * kGreen + r * kRed + (1 << (kShift - 1))) >> kShift);
}

// The header's fields as the image library reads them: in order, from a
// position that moves on, any read past the end of the file failing.
class HeaderReader {
 public:
  explicit HeaderReader(const InputFile& file) : file_(file) {}
  bool ok() const { return ok_; }
  void Skip(int64_t bytes) { at_ += bytes; }
  void Bytes(void* out, size_t n) {
    if (at_ < 0 || file_.ReadAt(static_cast<uint64_t>(at_), out, n) != n) {
      ok_ = false;
    }
    at_ += static_cast<int64_t>(n);
  }
  int32_t DWord() {
    uint8_t b[4] = {};
    Bytes(b, 4);
    return static_cast<int32_t>(b[0] | b[1] << 8 | b[2] << 16 |
                                static_cast<uint32_t>(b[3]) << 24);
  }
  int Word() {
    uint8_t b[2] = {};
    Bytes(b, 2);
    return b[0] | b[1] << 8;
  }

 private:
  const InputFile& file_;
  int64_t at_ = 0;
  bool ok_ = true;
};

// An uncompressed bitmap's layout and how its rows become samples.
struct Bitmap {
  int64_t offset = 0;  // of the first row in the file
  int width = 0, height = 0;
  bool bottom_up = false;
  int bits = 0;  // 15 for 5-5-5 pixels
  int compression = kRgb;
  bool colour = true;
  bool streamed = true;  // else left to the general decoder
  std::array<Colour, 256> palette{};
  std::array<uint8_t, 256> grey_palette{};

  size_t pitch() const {
    const uint64_t row_bits = uint64_t(width) * (bits == 15 ? 16 : bits);
    return static_cast<size_t>(((row_bits + 7) / 8 + 3) & ~uint64_t{3});
  }
};

// Reads the palette of 2^bits entries of `entry_bytes` bytes each (of
// which the first `count` are in the file, the rest black), and says
// whether any entry is not grey.
bool ReadPalette(HeaderReader* reader, int count, int entry_bytes,
                 Bitmap* bmp) {
  std::vector<uint8_t> bytes(size_t(count) * entry_bytes);
  reader->Bytes(bytes.data(), bytes.size());
  bool colour = false;
  for (int i = 0; i < (1 << bmp->bits); ++i) {
    Colour& c = bmp->palette[i];
    if (i < count) {
      c = {bytes[i * entry_bytes], bytes[i * entry_bytes + 1],
           bytes[i * entry_bytes + 2]};
    }
    colour = colour || c.b != c.g || c.b != c.r;
    bmp->grey_palette[i] = Grey(c.b, c.g, c.r);
  }
  return colour;
}

// The header of the BMP at `fd`, read as the image library reads it;
// nullopt where it would refuse the file.
std::optional<Bitmap> ReadHeader(const InputFile& file) {
  HeaderReader in(file);
  Bitmap bmp;
  in.Skip(10);
  bmp.offset = in.DWord();
  const int32_t size = in.DWord();
  if (!in.ok() || size <= 0) return std::nullopt;
  bool valid = false;
  int height = 0;
  if (size >= 36) {
    bmp.width = in.DWord();
    height = in.DWord();
    bmp.bits = in.DWord() >> 16;
    bmp.compression = in.DWord();
    if (bmp.compression < kRgb || bmp.compression > kBitFields) {
      return std::nullopt;
    }
    in.Skip(12);
    const int32_t colours_used = in.DWord();
    if (bmp.bits == 32 && bmp.compression == kBitFields && size >= 56) {
      in.Skip(4);
      // Red, green and blue masks of a byte each where the blue-green-red-
      // alpha bytes put them read alike in every version of the image
      // library; other masks (one of them zero aside) do not.
      const uint32_t red = in.DWord(), green = in.DWord(), blue = in.DWord();
      in.Skip(4 + size - 56);
      bmp.streamed = red == 0 || green == 0 || blue == 0 ||
                     (red == 0xFF0000 && green == 0xFF00 && blue == 0xFF);
    } else {
      in.Skip(size - 36);
    }
    const int b = bmp.bits;
    const int c = bmp.compression;
    valid =
        bmp.width > 0 && height != 0 &&
        (((b == 1 || b == 4 || b == 8 || b == 24 || b == 32) && c == kRgb) ||
         ((b == 16 || b == 32) && (c == kRgb || c == kBitFields)) ||
         (b == 4 && c == kRle4) || (b == 8 && c == kRle8));
    if (valid && b <= 8) {
      if (colours_used < 0 || colours_used > 256) return std::nullopt;
      bmp.colour =
          ReadPalette(&in, colours_used == 0 ? 1 << b : colours_used, 4, &bmp);
    } else if (valid && b == 16 && c == kBitFields) {
      const int32_t red = in.DWord(), green = in.DWord(), blue = in.DWord();
      if (blue == 0x1F && green == 0x3E0 && red == 0x7C00) {
        bmp.bits = 15;
      } else if (!(blue == 0x1F && green == 0x7E0 && red == 0xF800)) {
        valid = false;
      }
    } else if (valid && b == 16) {
      bmp.bits = 15;
    }
    bmp.streamed = bmp.streamed && c != kRle4 && c != kRle8;
  } else if (size == 12) {
    // The old header: 16-bit sides, and an image the library always makes
    // grey.
    bmp.width = in.Word();
    height = in.Word();
    bmp.bits = in.DWord() >> 16;
    const int b = bmp.bits;
    valid = bmp.width > 0 && height != 0 &&
            (b == 1 || b == 4 || b == 8 || b == 24 || b == 32);
    if (valid && b <= 8) ReadPalette(&in, 1 << b, 3, &bmp);
    bmp.colour = false;
  }
  if (!in.ok() || !valid || height == INT_MIN) return std::nullopt;
  bmp.bottom_up = height > 0;
  bmp.height = std::abs(height);
  return bmp;
}

// The rows of an uncompressed bitmap, each read where it lies.
class BmpRows : public RowDecoder {
 public:
  BmpRows(const InputFile& file, const Bitmap& bmp)
      : file_(file), bmp_(bmp), pitch_(bmp.pitch()), src_(pitch_) {}

  LoadStatus SkipRows(int count) override {
    next_ += count;
    return LoadStatus::kOk;
  }

  LoadStatus ReadRow(uint8_t* row) override {
    const int file_row = bmp_.bottom_up ? bmp_.height - 1 - next_ : next_;
    ++next_;
    errno = 0;
    if (file_.ReadAt(bmp_.offset + uint64_t(file_row) * pitch_, src_.data(),
                     pitch_) != pitch_) {
      // The file shrank since it was measured, or could not be read.
      return errno != 0 ? StatusOfErrno(errno) : LoadStatus::kUnreadable;
    }
    Convert(src_.data(), row);
    return LoadStatus::kOk;
  }

 private:
  // One row of the file's pixels to grey or blue-green-red samples.
  void Convert(const uint8_t* src, uint8_t* out) const {
    const int width = bmp_.width;
    if (bmp_.bits <= 8) {
      const int bits = bmp_.bits;
      const int per_byte = 8 / bits;
      for (int x = 0; x < width; ++x) {
        const int shift = 8 - bits * (x % per_byte + 1);
        const int index = (src[x / per_byte] >> shift) & ((1 << bits) - 1);
        if (bmp_.colour) {
          const Colour& c = bmp_.palette[index];
          out[3 * x] = c.b;
          out[3 * x + 1] = c.g;
          out[3 * x + 2] = c.r;
        } else {
          out[x] = bmp_.grey_palette[index];
        }
      }
    } else if (bmp_.bits <= 16) {
      // 5-5-5 or 5-6-5, little-endian; only ever colour.
      const bool six = bmp_.bits == 16;
      for (int x = 0; x < width; ++x) {
        const int v = src[2 * x] | src[2 * x + 1] << 8;
        out[3 * x] = static_cast<uint8_t>((v << 3) & 0xF8);
        out[3 * x + 1] =
            static_cast<uint8_t>(six ? (v >> 3) & 0xFC : (v >> 2) & 0xF8);
        out[3 * x + 2] =
            static_cast<uint8_t>(six ? (v >> 8) & 0xF8 : (v >> 7) & 0xF8);
      }
    } else {
      const int step = bmp_.bits / 8;
      for (int x = 0; x < width; ++x) {
        const uint8_t* p = src + step * x;
        if (bmp_.colour) {
          out[3 * x] = p[0];
          out[3 * x + 1] = p[1];
          out[3 * x + 2] = p[2];
        } else {
          out[x] = Grey(p[0], p[1], p[2]);
        }
      }
    }
  }

  const InputFile& file_;
  const Bitmap& bmp_;
  const size_t pitch_;
  std::vector<uint8_t> src_;
  int next_ = 0;
};

}  // namespace

LoadStatus DecodeBmp(const InputFile& file, const InputLimits& limits,
                     RowSink* sink) {
  const std::optional<Bitmap> bmp = ReadHeader(file);
  if (!bmp || bmp->offset < 0) return LoadStatus::kUnreadable;
  HeaderFacts facts;
  facts.width = uint64_t(bmp->width);
  facts.height = uint64_t(bmp->height);
  facts.channels = bmp->colour ? 3 : 1;
  if (bmp->streamed) {
    facts.least_file_bytes = SaturatingSum(
        uint64_t(bmp->offset), SaturatingProduct(facts.height, bmp->pitch()));
  } else {
    facts.whole_bytes =
        SaturatingProduct(facts.pixels(), kWholeImageBytesPerPixel);
  }
  const LoadStatus status = sink->Admit(facts);
  if (status != LoadStatus::kOk) return status;
  if (!bmp->streamed) return DecodeWithGeneralDecoder(file, limits, sink);
  BmpRows rows(file, *bmp);
  return sink->Reduce(&rows);
}

}  // namespace globespin
