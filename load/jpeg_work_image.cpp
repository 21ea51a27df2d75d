#include "load/jpeg_work_image.h"

#include <unistd.h>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>
// After jpeglib.h: the message codes.
#include <jerror.h>

#include <condition_variable>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "load/input_limits.h"
#include "load/panorama_loader.h"
#include "resample/cubic_resize.h"

namespace globespin {
namespace {

// What ended a decode early.
enum class Failure { kNone, kData, kMemory, kScans };

// libjpeg's error manager, extended by where its fatal errors return to.
struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf* jump = nullptr;
  bool too_many_scans = false;
};

// libjpeg reports fatal errors here and expects no return: control goes
// back to the setjmp of the Guarded() call in progress, past libjpeg's C
// frames and the step's own, which hold nothing that needs destroying.
[[noreturn]] void JumpBack(j_common_ptr info) {
  std::longjmp(*reinterpret_cast<ErrorManager*>(info->err)->jump, 1);
}
// Warnings about damaged data are not printed.
void Silent(j_common_ptr) {}

// Called by libjpeg as it reads: stops a file of too many scans.
void LimitScans(j_common_ptr info) {
  auto* decompress = reinterpret_cast<j_decompress_ptr>(info);
  if (decompress->input_scan_number > kMaxJpegScans) {
    reinterpret_cast<ErrorManager*>(info->err)->too_many_scans = true;
    JumpBack(info);
  }
}

class Decompressor {
 public:
  Decompressor() {
    info_.err = jpeg_std_error(&errors_.pub);
    errors_.pub.error_exit = JumpBack;
    errors_.pub.output_message = Silent;
    // Creating the object allocates, and can fail.
    std::jmp_buf jump;
    errors_.jump = &jump;
    if (setjmp(jump) != 0) {
      errors_.jump = nullptr;
      throw std::bad_alloc();
    }
    jpeg_create_decompress(&info_);
    errors_.jump = nullptr;
    progress_.progress_monitor = LimitScans;
    info_.progress = &progress_;
  }
  ~Decompressor() { jpeg_destroy_decompress(&info_); }
  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;
  jpeg_decompress_struct* get() { return &info_; }

  // Runs `step` with libjpeg's fatal errors returning here, and says why it
  // failed, if it did. `step` must hold nothing that needs destroying.
  template <typename Step>
  Failure Guarded(Step step) {
    static_assert(std::is_trivially_destructible_v<Step>);
    std::jmp_buf jump;
    errors_.jump = &jump;
    if (setjmp(jump) != 0) {
      errors_.jump = nullptr;
      if (errors_.too_many_scans) return Failure::kScans;
      return errors_.pub.msg_code == JERR_OUT_OF_MEMORY ? Failure::kMemory
                                                        : Failure::kData;
    }
    step(&info_);
    errors_.jump = nullptr;
    return Failure::kNone;
  }

 private:
  ErrorManager errors_;
  jpeg_progress_mgr progress_{};
  jpeg_decompress_struct info_;
};

// What a failure makes of the load.
JpegLoad LoadOf(Failure failure) {
  return failure == Failure::kMemory ? JpegLoad::kOutOfMemory
                                     : JpegLoad::kUnreadable;
}

// The bytes of the coefficients libjpeg keeps for the whole image when the
// file has more than one scan.
uint64_t CoefficientBytes(const jpeg_decompress_struct& info) {
  uint64_t blocks = 0;
  for (int c = 0; c < info.num_components; ++c) {
    blocks += uint64_t{info.comp_info[c].width_in_blocks} *
              info.comp_info[c].height_in_blocks;
  }
  return blocks * sizeof(JBLOCK);
}
constexpr uint64_t kMaxCoefficientBytesPerByte = 1024;

}  // namespace

bool LooksLikeJpeg(int fd) {
  uint8_t head[3];
  return pread(fd, head, 3, 0) == 3 && head[0] == 0xFF && head[1] == 0xD8 &&
         head[2] == 0xFF;
}

namespace {

// Thrown by ScanlineReader::Row through the resizer (C++ frames only) when
// decoding stopped.
struct DecodeStopped {
  Failure failure;
};

// Decodes scanlines first..last of a started decompression on a thread of
// its own, ahead of the consumer, into a ring of rows; skips the others (up
// to the end of the image, so that damage anywhere is noticed). Decoding and
// the bicubic reduction thus run side by side.
class ScanlineReader {
 public:
  ScanlineReader(Decompressor* decompressor, bool grey, int first, int last)
      : decompressor_(decompressor),
        grey_(grey),
        first_(first),
        last_(last),
        row_bytes_(size_t{decompressor->get()->output_width} * 3),
        ring_(row_bytes_ * kSlots),
        scanline_(grey ? decompressor->get()->output_width : 0),
        produced_(first),
        released_(first) {
    try {
      thread_ = std::thread(&ScanlineReader::Run, this);
    } catch (const std::system_error&) {
      // No thread to be had: rows are decoded as they are asked for.
      inline_ = true;
    }
  }

  ~ScanlineReader() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  ScanlineReader(const ScanlineReader&) = delete;
  ScanlineReader& operator=(const ScanlineReader&) = delete;

  // Row y, in BGR; y does not decrease from call to call. The row stays
  // valid until the next call. Throws DecodeStopped when decoding failed.
  const uint8_t* Row(int y) {
    if (inline_) {
      failure_ = DecodeUpTo(y);
      if (failure_ != Failure::kNone) throw DecodeStopped{failure_};
      return &ring_[(y % kSlots) * row_bytes_];
    }
    // Rows are handed over in batches, to keep the two threads from waking
    // each other for every row.
    if (y >= seen_ || y - released_seen_ >= kBatch) {
      std::unique_lock<std::mutex> lock(mu_);
      released_ = released_seen_ = y;
      changed_.notify_all();
      changed_.wait(lock, [&] { return produced_ > y || done_; });
      if (produced_ <= y) throw DecodeStopped{failure_};
      seen_ = produced_;
    }
    return &ring_[(y % kSlots) * row_bytes_];
  }

  // Waits until the whole image has been read; says why it stopped early,
  // if it did.
  Failure Finish() {
    if (inline_) return failure_ == Failure::kNone ? DecodeRest() : failure_;
    std::unique_lock<std::mutex> lock(mu_);
    released_ = INT32_MAX;
    changed_.notify_all();
    changed_.wait(lock, [&] { return done_; });
    return failure_;
  }

 private:
  static constexpr int kSlots = 64;
  static constexpr int kBatch = 16;

  Failure Skip(JDIMENSION rows) {
    while (rows > 0) {
      JDIMENSION skipped = 0;
      const Failure failure =
          decompressor_->Guarded([&](j_decompress_ptr info) {
            skipped = jpeg_skip_scanlines(info, rows);
          });
      if (failure != Failure::kNone) return failure;
      if (skipped == 0) break;
      rows -= skipped;
    }
    return Failure::kNone;
  }

  // Decodes row y into its slot of the ring.
  Failure DecodeRow(int y) {
    uint8_t* slot = &ring_[(y % kSlots) * row_bytes_];
    JSAMPROW row = grey_ ? scanline_.data() : slot;
    const Failure failure =
        decompressor_->Guarded([row](j_decompress_ptr info) {
          JSAMPROW rows[1] = {row};
          jpeg_read_scanlines(info, rows, 1);
        });
    for (size_t x = 0; x < scanline_.size(); ++x) {
      slot[3 * x] = slot[3 * x + 1] = slot[3 * x + 2] = scanline_[x];
    }
    return failure;
  }

  Failure SkipRest() {
    const jpeg_decompress_struct* info = decompressor_->get();
    return Skip(info->output_height - info->output_scanline);
  }

  // Without a thread of its own: decodes (after skipping the rows before
  // the first) up to row y, on the caller's thread.
  Failure DecodeUpTo(int y) {
    Failure failure = Failure::kNone;
    if (next_ < first_) {
      failure = Skip(static_cast<JDIMENSION>(first_));
      next_ = first_;
    }
    for (; failure == Failure::kNone && next_ <= y; ++next_) {
      failure = DecodeRow(next_);
    }
    return failure;
  }
  Failure DecodeRest() {
    const Failure failure = DecodeUpTo(last_);
    return failure == Failure::kNone ? SkipRest() : failure;
  }

  void Run() {
    Failure failure = Skip(static_cast<JDIMENSION>(first_));
    for (int y = first_; failure == Failure::kNone && y <= last_; ++y) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        changed_.wait(lock, [&] { return y - released_ < kSlots || stop_; });
        if (stop_) break;
      }
      failure = DecodeRow(y);
      if (failure == Failure::kNone && ((y + 1) % kBatch == 0 || y == last_)) {
        std::lock_guard<std::mutex> lock(mu_);
        produced_ = y + 1;
        changed_.notify_all();
      }
    }
    if (failure == Failure::kNone && !stop_requested()) failure = SkipRest();
    std::lock_guard<std::mutex> lock(mu_);
    failure_ = failure;
    done_ = true;
    changed_.notify_all();
  }

  bool stop_requested() {
    std::lock_guard<std::mutex> lock(mu_);
    return stop_;
  }

  Decompressor* decompressor_;
  const bool grey_;
  const int first_, last_;
  const size_t row_bytes_;
  std::vector<uint8_t> ring_;
  std::vector<uint8_t> scanline_;
  std::mutex mu_;
  std::condition_variable changed_;
  int produced_;                      // rows before this one are in the ring
  int released_;                      // rows before this one may be overwritten
  Failure failure_ = Failure::kNone;  // why decoding stopped early, if it did
  bool done_ = false, stop_ = false;
  // The consumer's own copies, read without the lock.
  int seen_ = 0;
  int released_seen_ = 0;
  // Without a thread: the next row to decode (-1 before the first skip).
  bool inline_ = false;
  int next_ = -1;
  std::thread thread_;  // last: starts once everything above is set
};

// The checks made from the header, before anything is allocated for the
// image; kOk when decoding may start.
JpegLoad CheckHeader(const jpeg_decompress_struct& info, uint64_t file_bytes) {
  switch (
      CheckDeclaredSize({info.image_width, info.image_height}, file_bytes)) {
    case SizeCheck::kTooLarge:
      return JpegLoad::kTooLarge;
    case SizeCheck::kTooShort:
      return JpegLoad::kTooShort;
    case SizeCheck::kOk:
      break;
  }
  if (jpeg_has_multiple_scans(const_cast<j_decompress_ptr>(&info)) &&
      CoefficientBytes(info) / kMaxCoefficientBytesPerByte > file_bytes) {
    return JpegLoad::kTooShort;
  }
  return JpegLoad::kOk;
}

JpegLoad Decode(Decompressor* decompressor, std::FILE* file,
                uint64_t file_bytes, cv::Mat* workImage,
                const std::function<cv::Range(cv::Size)>& rows_needed) {
  Failure failure = decompressor->Guarded([file](j_decompress_ptr info) {
    jpeg_stdio_src(info, file);
    jpeg_read_header(info, TRUE);
  });
  if (failure != Failure::kNone) return LoadOf(failure);
  jpeg_decompress_struct* info = decompressor->get();
  if (const JpegLoad checked = CheckHeader(*info, file_bytes);
      checked != JpegLoad::kOk) {
    return checked;
  }
  const bool grey = info->num_components == 1;
  if (info->num_components != 3 && !grey) return JpegLoad::kNotHandled;
  if (info->image_width < kWorkDivisor || info->image_height < kWorkDivisor) {
    return JpegLoad::kTooSmall;
  }
  info->out_color_space = grey ? JCS_GRAYSCALE : JCS_EXT_BGR;
  // For a progressive file this reads every scan.
  failure = decompressor->Guarded(
      [](j_decompress_ptr info) { jpeg_start_decompress(info); });
  if (failure != Failure::kNone) return LoadOf(failure);

  const cv::Size source(static_cast<int>(info->image_width),
                        static_cast<int>(info->image_height));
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
  ScanlineReader reader(decompressor, grey, footprint.y, footprint.br().y - 1);
  try {
    if (!rows.empty()) {
      cv::Mat out = workImage->rowRange(rows);
      resizer.Resize([&](int y) { return reader.Row(y); }, 0, part, out);
    }
  } catch (const DecodeStopped& stopped) {
    return LoadOf(stopped.failure);
  }
  failure = reader.Finish();
  if (failure != Failure::kNone) return LoadOf(failure);
  jpeg_abort_decompress(info);
  return JpegLoad::kOk;
}

}  // namespace

JpegLoad LoadJpegWorkImage(
    std::FILE* file, uint64_t file_bytes, cv::Mat* workImage,
    const std::function<cv::Range(cv::Size)>& rows_needed) {
  try {
    Decompressor decompressor;
    return Decode(&decompressor, file, file_bytes, workImage, rows_needed);
  } catch (const std::bad_alloc&) {
    return JpegLoad::kOutOfMemory;
  } catch (const std::system_error&) {  // the decoding thread
    return JpegLoad::kOutOfMemory;
  } catch (const cv::Exception& e) {
    if (e.code == cv::Error::StsNoMem) return JpegLoad::kOutOfMemory;
    throw;
  }
}

}  // namespace globespin
