#include "load/jpeg_work_image.h"

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>
// After jpeglib.h: the message codes.
#include <jerror.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "load/panorama_loader.h"
#include "resample/cubic_resize.h"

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
// Running out of memory is not a fault of the file.
[[noreturn]] void ThrowOnError(j_common_ptr info) {
  if (info->err->msg_code == JERR_OUT_OF_MEMORY) throw std::bad_alloc();
  throw JpegError();
}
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

// Decodes scanlines first..last of a started decompression on a thread of
// its own, ahead of the consumer, into a ring of rows; skips the others (up
// to the end of the image, so that damage anywhere is noticed). Decoding and
// the bicubic reduction thus run side by side.
class ScanlineReader {
 public:
  ScanlineReader(jpeg_decompress_struct* info, bool grey, int first, int last)
      : info_(info),
        grey_(grey),
        first_(first),
        last_(last),
        row_bytes_(size_t{info->output_width} * 3),
        ring_(row_bytes_ * kSlots),
        scanline_(grey ? info->output_width : 0),
        produced_(first),
        released_(first),
        thread_(&ScanlineReader::Run, this) {}

  ~ScanlineReader() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  ScanlineReader(const ScanlineReader&) = delete;
  ScanlineReader& operator=(const ScanlineReader&) = delete;

  // Row y, in BGR; y does not decrease from call to call. The row stays
  // valid until the next call. Throws JpegError when decoding failed
  // (std::bad_alloc when it ran out of memory).
  const uint8_t* Row(int y) {
    // Rows are handed over in batches, to keep the two threads from waking
    // each other for every row.
    if (y >= seen_ || y - released_seen_ >= kBatch) {
      std::unique_lock<std::mutex> lock(mu_);
      released_ = released_seen_ = y;
      changed_.notify_all();
      changed_.wait(lock, [&] { return produced_ > y || error_; });
      if (produced_ <= y) std::rethrow_exception(error_);
      seen_ = produced_;
    }
    return &ring_[(y % kSlots) * row_bytes_];
  }

  // Waits until the whole image has been read. Throws as Row() does.
  void Finish() {
    std::unique_lock<std::mutex> lock(mu_);
    released_ = INT32_MAX;
    changed_.notify_all();
    changed_.wait(lock, [&] { return done_; });
    if (error_) std::rethrow_exception(error_);
  }

 private:
  static constexpr int kSlots = 64;
  static constexpr int kBatch = 16;

  void Skip(JDIMENSION rows) {
    while (rows > 0) {
      const JDIMENSION skipped = jpeg_skip_scanlines(info_, rows);
      if (skipped == 0) break;
      rows -= skipped;
    }
  }

  void Run() {
    try {
      Skip(static_cast<JDIMENSION>(first_));
      for (int y = first_; y <= last_; ++y) {
        {
          std::unique_lock<std::mutex> lock(mu_);
          changed_.wait(lock, [&] { return y - released_ < kSlots || stop_; });
          if (stop_) return;
        }
        uint8_t* slot = &ring_[(y % kSlots) * row_bytes_];
        JSAMPROW out[1] = {grey_ ? scanline_.data() : slot};
        jpeg_read_scanlines(info_, out, 1);
        for (size_t x = 0; x < scanline_.size(); ++x) {
          slot[3 * x] = slot[3 * x + 1] = slot[3 * x + 2] = scanline_[x];
        }
        if ((y + 1) % kBatch == 0 || y == last_) {
          std::lock_guard<std::mutex> lock(mu_);
          produced_ = y + 1;
          changed_.notify_all();
        }
      }
      Skip(info_->output_height - info_->output_scanline);
    } catch (...) {
      std::lock_guard<std::mutex> lock(mu_);
      error_ = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
    changed_.notify_all();
  }

  jpeg_decompress_struct* info_;
  const bool grey_;
  const int first_, last_;
  const size_t row_bytes_;
  std::vector<uint8_t> ring_;
  std::vector<uint8_t> scanline_;
  std::mutex mu_;
  std::condition_variable changed_;
  int produced_;              // rows before this one are in the ring
  int released_;              // rows before this one may be overwritten
  std::exception_ptr error_;  // why decoding stopped, if it failed
  bool done_ = false, stop_ = false;
  // The consumer's own copies, read without the lock.
  int seen_ = 0;
  int released_seen_ = 0;
  std::thread thread_;  // last: starts once everything above is set
};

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
    const cv::Rect part(0, rows.start, target.width, rows.size());
    CubicResizer resizer(source, target);
    // The source rows the part reads (all of the image when it is empty, so
    // that it is still read to the end).
    const cv::Rect footprint =
        rows.empty() ? cv::Rect(0, 0, 0, 0) : resizer.SourceFootprint(part);
    ScanlineReader reader(info, grey, footprint.y, footprint.br().y - 1);
    if (!rows.empty()) {
      cv::Mat out = workImage->rowRange(rows);
      resizer.Resize([&](int y) { return reader.Row(y); }, 0, part, out);
    }
    reader.Finish();
    jpeg_abort_decompress(info);
    return JpegLoad::kOk;
  } catch (const JpegError&) {
    return JpegLoad::kUnreadable;
  }
}

}  // namespace globespin
