#include "load/jpeg_work_image.h"

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "load/panorama_loader.h"
#include "render/cubic_resize.h"

namespace globespin {
namespace {

// The limits the image library's decoders enforce.
constexpr uint64_t kMaxSide = uint64_t{1} << 20;
constexpr uint64_t kMaxPixels = uint64_t{1} << 30;
constexpr int kApp1 = JPEG_APP0 + 1;

struct JpegError : std::runtime_error {
  JpegError() : std::runtime_error("JPEG decoding error") {}
};

// libjpeg reports fatal errors here; unwinding out of it ends the decode.
[[noreturn]] void ThrowOnError(j_common_ptr) { throw JpegError(); }
// Warnings about damaged data are not printed.
void Silent(j_common_ptr) {}

class Decompressor {
 public:
  Decompressor() {
    info_.err = jpeg_std_error(&errors_);
    errors_.error_exit = ThrowOnError;
    errors_.output_message = Silent;
    jpeg_create_decompress(&info_);
  }
  ~Decompressor() { jpeg_destroy_decompress(&info_); }
  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;
  jpeg_decompress_struct* get() { return &info_; }

 private:
  jpeg_error_mgr errors_;
  jpeg_decompress_struct info_;
};

uint32_t ReadUint(const uint8_t* p, int bytes, bool little_endian) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) {
    v |= uint32_t{p[little_endian ? i : bytes - 1 - i]} << (8 * i);
  }
  return v;
}

// The orientation tag of an APP1 Exif block: 1 when absent, -1 when the
// block cannot be read.
int ExifOrientation(const uint8_t* data, size_t size) {
  if (size < 14 || std::memcmp(data, "Exif\0\0", 6) != 0) return 1;
  const uint8_t* tiff = data + 6;
  const size_t n = size - 6;
  bool little;
  if (std::memcmp(tiff, "II*\0", 4) == 0) {
    little = true;
  } else if (std::memcmp(tiff, "MM\0*", 4) == 0) {
    little = false;
  } else {
    return -1;
  }
  const uint32_t ifd = ReadUint(tiff + 4, 4, little);
  if (ifd > n - 2) return -1;
  const uint32_t entries = ReadUint(tiff + ifd, 2, little);
  for (uint32_t i = 0; i < entries; ++i) {
    const size_t at = ifd + 2 + size_t{i} * 12;
    if (at + 12 > n) return -1;
    if (ReadUint(tiff + at, 2, little) == 0x0112) {
      return static_cast<int>(ReadUint(tiff + at + 8, 2, little));
    }
  }
  return 1;
}

bool OrientationIsTopLeft(jpeg_decompress_struct* info) {
  for (jpeg_saved_marker_ptr m = info->marker_list; m; m = m->next) {
    // The image library reads the first APP1 block only.
    if (m->marker == kApp1) {
      return ExifOrientation(m->data, m->data_length) == 1;
    }
  }
  return true;
}

}  // namespace

bool LooksLikeJpeg(std::FILE* file) {
  uint8_t head[3];
  const bool jpeg = std::fread(head, 1, 3, file) == 3 && head[0] == 0xFF &&
                    head[1] == 0xD8 && head[2] == 0xFF;
  std::rewind(file);
  return jpeg;
}

JpegLoad LoadJpegWorkImage(
    std::FILE* file, cv::Mat* workImage,
    const std::function<cv::Range(cv::Size)>& rows_needed) {
  Decompressor decompressor;
  jpeg_decompress_struct* info = decompressor.get();
  try {
    jpeg_stdio_src(info, file);
    jpeg_save_markers(info, kApp1, 0xFFFF);
    jpeg_read_header(info, TRUE);
    const bool grey = info->num_components == 1;
    if ((info->num_components != 3 && !grey) || !OrientationIsTopLeft(info)) {
      return JpegLoad::kNotHandled;
    }
    const uint64_t width = info->image_width, height = info->image_height;
    if (width > kMaxSide || height > kMaxSide || width * height > kMaxPixels) {
      return JpegLoad::kTooLarge;
    }
    if (width < kWorkDivisor || height < kWorkDivisor) {
      return JpegLoad::kTooSmall;
    }
    info->out_color_space = grey ? JCS_GRAYSCALE : JCS_EXT_BGR;
    jpeg_start_decompress(info);

    const cv::Size source(static_cast<int>(width), static_cast<int>(height));
    const cv::Size target(source.width / kWorkDivisor,
                          source.height / kWorkDivisor);
    const cv::Range all(0, target.height);
    const cv::Range rows = rows_needed ? rows_needed(target) & all : all;
    workImage->create(target, CV_8UC3);
    CubicResizer resizer(source, target);
    std::vector<uint8_t> scanline(width * info->output_components);
    std::vector<uint8_t> bgr(grey ? width * 3 : 0);
    int next_row = 0;
    auto row = [&](int y) -> const uint8_t* {
      if (y > next_row) {
        next_row += static_cast<int>(
            jpeg_skip_scanlines(info, static_cast<JDIMENSION>(y - next_row)));
      }
      while (next_row <= y) {
        JSAMPROW out[1] = {scanline.data()};
        jpeg_read_scanlines(info, out, 1);
        ++next_row;
      }
      if (!grey) return scanline.data();
      for (size_t x = 0; x < width; ++x) {
        bgr[3 * x] = bgr[3 * x + 1] = bgr[3 * x + 2] = scanline[x];
      }
      return bgr.data();
    };
    if (!rows.empty()) {
      cv::Mat part = workImage->rowRange(rows);
      resizer.Resize(row, 0, cv::Rect(0, rows.start, target.width, rows.size()),
                     part);
    }
    // Decode to the end, so that damage anywhere has the same effect as in
    // the image library's decoder.
    row(static_cast<int>(height) - 1);
    jpeg_abort_decompress(info);
    return JpegLoad::kOk;
  } catch (const JpegError&) {
    return JpegLoad::kUnreadable;
  }
}

}  // namespace globespin
