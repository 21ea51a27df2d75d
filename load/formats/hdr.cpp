#include "load/formats/hdr.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

namespace globespin {
namespace {

// Scanlines of these widths only are run-length coded.
constexpr int kMinCodedWidth = 8;
constexpr int kMaxCodedWidth = 0x7FFF;

// Reads the header as the image library does (lines of at most 127 bytes,
// a FORMAT line, a blank line, then the resolution); the size, or nullopt
// where the library would refuse it.
std::optional<cv::Size> ReadHeader(std::FILE* file) {
  char line[128];
  if (std::fgets(line, sizeof line, file) == nullptr) return std::nullopt;
  bool format = false;
  for (;;) {
    if (std::fgets(line, sizeof line, file) == nullptr) return std::nullopt;
    if (line[0] == '\n') break;
    if (std::strcmp(line, "FORMAT=32-bit_rle_rgbe\n") == 0) format = true;
  }
  if (!format || std::fgets(line, sizeof line, file) == nullptr) {
    return std::nullopt;
  }
  int width = 0, height = 0;
  if (std::sscanf(line, "-Y %d +X %d", &height, &width) < 2 || width <= 0 ||
      height <= 0) {
    return std::nullopt;
  }
  return cv::Size(width, height);
}

// The scanlines, each decoded into red, green, blue and exponent planes
// and turned into blue-green-red bytes.
class HdrRows : public RowDecoder {
 public:
  HdrRows(std::FILE* file, int width)
      : file_(file),
        width_(width),
        flat_(width < kMinCodedWidth || width > kMaxCodedWidth),
        pixels_(size_t(width) * 4),
        planes_(size_t(width) * 4),
        scratch_(size_t(width) * 3),
        to_byte_(256 * 256) {
    // Every mantissa and exponent, as the library converts them: a float
    // sample, times 255 in float, rounded half to even; a product beyond
    // an int's range gives 0.
    for (int e = 1; e < 256; ++e) {
      const auto scale = static_cast<float>(std::ldexp(1.0, e - 136));
      for (int m = 0; m < 256; ++m) {
        const float sample = static_cast<float>(m) * scale;
        const float product = sample * 255.0f;
        const long rounded = product < 2147483648.0f ? std::lrint(product) : 0;
        to_byte_[e * 256 + m] =
            static_cast<uint8_t>(rounded > 255 ? 255 : rounded);
      }
    }
  }

  LoadStatus SkipRows(int count) override {
    return ReadRowsInto(count, scratch_.data());
  }

  LoadStatus ReadRow(uint8_t* row) override {
    const LoadStatus status = flat_ ? ReadFlat(0) : ReadCoded();
    if (status != LoadStatus::kOk) return status;
    for (int x = 0; x < width_; ++x) {
      const uint8_t* p = &pixels_[4 * x];
      const uint8_t* table = &to_byte_[p[3] * 256];
      row[3 * x] = table[p[2]];
      row[3 * x + 1] = table[p[1]];
      row[3 * x + 2] = table[p[0]];
    }
    return LoadStatus::kOk;
  }

 private:
  // Reads `n` bytes; kTooShort at the end of the file, or the error.
  LoadStatus Read(void* out, size_t n) {
    if (std::fread(out, 1, n, file_) == n) return LoadStatus::kOk;
    return std::ferror(file_) ? StatusOfErrno(errno) : LoadStatus::kTooShort;
  }

  // The rest of the row's pixels, from pixel `from`, four bytes each.
  LoadStatus ReadFlat(int from) {
    return Read(&pixels_[4 * size_t(from)], 4 * size_t(width_ - from));
  }

  // A run-length coded scanline; a pixel that does not start one makes it
  // and all the rest of the file flat, as the library reads it.
  LoadStatus ReadCoded() {
    uint8_t start[4];
    LoadStatus status = Read(start, 4);
    if (status != LoadStatus::kOk) return status;
    if (start[0] != 2 || start[1] != 2 || (start[2] & 0x80) != 0) {
      flat_ = true;
      std::memcpy(pixels_.data(), start, 4);
      return ReadFlat(1);
    }
    if ((start[2] << 8 | start[3]) != width_) return LoadStatus::kUnreadable;
    uint8_t* at = planes_.data();
    for (int plane = 0; plane < 4; ++plane) {
      uint8_t* const end = &planes_[size_t(plane + 1) * width_];
      while (at < end) {
        uint8_t code[2];
        status = Read(code, 2);
        if (status != LoadStatus::kOk) return status;
        const bool run = code[0] > 128;
        const int count = run ? code[0] - 128 : code[0];
        if (count == 0 || count > end - at) return LoadStatus::kUnreadable;
        if (run) {
          std::memset(at, code[1], count);
        } else {
          *at = code[1];
          if (count > 1) {
            status = Read(at + 1, count - 1);
            if (status != LoadStatus::kOk) return status;
          }
        }
        at += count;
      }
    }
    for (int x = 0; x < width_; ++x) {
      for (int c = 0; c < 4; ++c) {
        pixels_[4 * x + c] = planes_[size_t(c) * width_ + x];
      }
    }
    return LoadStatus::kOk;
  }

  std::FILE* const file_;
  const int width_;
  bool flat_;                     // the rest of the file is flat pixels
  std::vector<uint8_t> pixels_;   // red, green, blue, exponent
  std::vector<uint8_t> planes_;   // a coded scanline's four planes
  std::vector<uint8_t> scratch_;  // a skipped row
  std::vector<uint8_t> to_byte_;  // by exponent, then mantissa
};

}  // namespace

LoadStatus DecodeHdr(const InputFile& file, const InputLimits&, RowSink* sink) {
  const std::optional<cv::Size> size = ReadHeader(file.stdio);
  if (!size) return LoadStatus::kUnreadable;
  HeaderFacts facts;
  facts.width = uint64_t(size->width);
  facts.height = uint64_t(size->height);
  const LoadStatus status = sink->Admit(facts);
  if (status != LoadStatus::kOk) return status;
  HdrRows rows(file.stdio, size->width);
  return sink->Reduce(&rows);
}

}  // namespace globespin
