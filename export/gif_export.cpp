#include "export/gif_export.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace globespin {
namespace {

// The pixel buffers and handles of one export, released in frame order, each
// buffer just before its handle, when the export ends.
class Conversions {
 public:
  explicit Conversions(const ImgctlOps& ops) : ops_(ops) {}
  ~Conversions() {
    for (int i = 0; i < count_; ++i) {
      std::free(pixelBuffers_[i]);
      ops_.release_bitmap(bitmapHandles_[i]);
    }
  }
  Conversions(const Conversions&) = delete;
  Conversions& operator=(const Conversions&) = delete;

  void Add(uint8_t* buffer, imgctl::BitmapHandle handle) {
    pixelBuffers_[count_] = buffer;
    bitmapHandles_[count_] = handle;
    ++count_;
  }
  const imgctl::BitmapHandle* handles() const { return bitmapHandles_.data(); }

 private:
  const ImgctlOps& ops_;
  int count_ = 0;
  std::array<uint8_t*, kMaxExportFrames + 1> pixelBuffers_{};
  std::array<imgctl::BitmapHandle, kMaxExportFrames + 1> bitmapHandles_{};
};

}  // namespace

const ImgctlOps& DefaultImgctlOps() {
  static const ImgctlOps ops{imgctl::CreateBitmap, imgctl::WriteAnimatedGif,
                             imgctl::ReleaseBitmap};
  return ops;
}

ExportStatus WriteGifAnimation(const char* outputPath,
                               const cv::Mat* frameImages, int count, int delay,
                               const ImgctlOps& ops,
                               const imgctl::AnimationOptions& options) {
  if (count < 0 || count > kMaxExportFrames) {
    return ExportStatus::kBadCount;
  }
  Conversions conversions(ops);
  imgctl::BitmapInfo bitmapHeader;
  // A handle the layer could not make is passed on as it is, and the writer
  // then fails on it; if memory was what the layer lacked, that is why.
  bool handle_lacked_memory = false;
  for (int i = 0; i < count; ++i) {
    const cv::Mat& frame = frameImages[i];
    const uint32_t w = static_cast<uint32_t>(frame.cols);
    const uint32_t h = static_cast<uint32_t>(frame.rows);
    const uint64_t row_bytes = imgctl::DibRowBytes(w);
    const uint64_t size = row_bytes * h;
    auto* buffer = size <= SIZE_MAX
                       ? static_cast<uint8_t*>(std::malloc(size ? size : 1))
                       : nullptr;
    if (!buffer) return ExportStatus::kOutOfMemory;

    std::memset(&bitmapHeader, 0, sizeof bitmapHeader);
    bitmapHeader.bmiHeader.biSize = sizeof(imgctl::BitmapInfoHeader);
    bitmapHeader.bmiHeader.biWidth = static_cast<int32_t>(w);
    bitmapHeader.bmiHeader.biHeight = static_cast<int32_t>(h);
    bitmapHeader.bmiHeader.biPlanes = 1;
    bitmapHeader.bmiHeader.biBitCount = 24;
    bitmapHeader.bmiHeader.biCompression = imgctl::kBiRgb;

    // Bottom row first, as a bitmap with a positive height is stored; the
    // bytes of each pixel (blue, green, red) unchanged.
    for (uint32_t k = 0; k < h; ++k) {
      uint8_t* out = buffer + (h - 1 - k) * row_bytes;
      std::memcpy(out, frame.ptr<uint8_t>(static_cast<int>(k)), size_t{w} * 3);
      std::memset(out + size_t{w} * 3, 0, row_bytes - size_t{w} * 3);
    }
    errno = 0;
    const imgctl::BitmapHandle handle =
        ops.create_bitmap(&bitmapHeader, buffer);
    if (!handle && errno == ENOMEM) handle_lacked_memory = true;
    conversions.Add(buffer, handle);
  }
  // The interface reports success as nonzero, and why it failed in errno.
  errno = 0;
  if (ops.write_animation(outputPath, conversions.handles(), count,
                          static_cast<uint16_t>(delay & 0xFFFF),
                          &options) != 0) {
    return ExportStatus::kOk;
  }
  if (errno == EMSGSIZE) return ExportStatus::kOverMaxBytes;
  const ExportStatus status = ExportStatusOfErrno(errno);
  return status == ExportStatus::kWriteFailed && handle_lacked_memory
             ? ExportStatus::kOutOfMemory
             : status;
}

}  // namespace globespin
