#include "load/row_reduction.h"

#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <vector>

#include "animation/parameters.h"
#include "load/admission.h"
#include "platform/beside.h"
#include "resample/cubic_resize.h"

namespace globespin {
namespace {

// Thrown by RowRing::Row through the resizer (C++ frames only) when
// decoding stopped.
struct DecodeStopped {
  LoadStatus status;
};

// Decodes rows first..last of the decoder's image on a thread of its own,
// ahead of the consumer, into a ring of rows, in blue-green-red; skips the
// others, up to the end of the image.
class RowRing {
 public:
  RowRing(RowDecoder* decoder, cv::Size source, bool grey, int first, int last)
      : decoder_(decoder),
        height_(source.height),
        first_(first),
        last_(last),
        row_bytes_(size_t(source.width) * 3),
        ring_(row_bytes_ * kSlots),
        grey_row_(grey ? source.width : 0),
        produced_(first),
        released_(first),
        producer_([this] { Run(); }) {
    // Without a thread beside this one (none to be had, or a batch worker
    // that keeps its work on its own thread), rows are decoded as they are
    // asked for.
    inline_ = !producer_.started();
  }

  ~RowRing() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    changed_.notify_all();
    // producer_, destroyed first, waits for the decoding thread.
  }
  RowRing(const RowRing&) = delete;
  RowRing& operator=(const RowRing&) = delete;

  // Row y, in BGR; y does not decrease from call to call. The row stays
  // valid until the next call. Throws DecodeStopped when decoding failed.
  const uint8_t* Row(int y) {
    if (inline_) {
      status_ = DecodeUpTo(y);
      if (status_ != LoadStatus::kOk) throw DecodeStopped{status_};
      return &ring_[(y % kSlots) * row_bytes_];
    }
    // Rows are handed over in batches, to keep the two threads from waking
    // each other for every row.
    if (y >= seen_ || y - released_seen_ >= kBatch) {
      std::unique_lock<std::mutex> lock(mu_);
      released_ = released_seen_ = y;
      changed_.notify_all();
      changed_.wait(lock, [&] { return produced_ > y || done_; });
      if (produced_ <= y) throw DecodeStopped{status_};
      seen_ = produced_;
    }
    return &ring_[(y % kSlots) * row_bytes_];
  }

  // Waits until the whole image has been read; says why it stopped early,
  // if it did.
  LoadStatus Finish() {
    if (inline_) return status_ == LoadStatus::kOk ? DecodeRest() : status_;
    std::unique_lock<std::mutex> lock(mu_);
    released_ = INT32_MAX;
    changed_.notify_all();
    changed_.wait(lock, [&] { return done_; });
    return status_;
  }

  static constexpr int kSlots = 64;

 private:
  static constexpr int kBatch = 16;

  // Decodes row y (the decoder's next) into its slot of the ring.
  LoadStatus DecodeRow(int y) {
    uint8_t* slot = &ring_[(y % kSlots) * row_bytes_];
    const LoadStatus status =
        decoder_->ReadRow(grey_row_.empty() ? slot : grey_row_.data());
    for (size_t x = 0; x < grey_row_.size(); ++x) {
      slot[3 * x] = slot[3 * x + 1] = slot[3 * x + 2] = grey_row_[x];
    }
    ++next_;
    return status;
  }

  LoadStatus SkipTo(int y) {
    const int count = y - next_;
    next_ = y;
    return count > 0 ? decoder_->SkipRows(count) : LoadStatus::kOk;
  }
  LoadStatus SkipRest() { return SkipTo(height_); }

  // Without a thread of its own: decodes (after skipping the rows before
  // the first) up to row y, on the caller's thread.
  LoadStatus DecodeUpTo(int y) {
    LoadStatus status = LoadStatus::kOk;
    if (next_ < first_) status = SkipTo(first_);
    while (status == LoadStatus::kOk && next_ <= y) status = DecodeRow(next_);
    return status;
  }
  LoadStatus DecodeRest() {
    const LoadStatus status = DecodeUpTo(last_);
    return status == LoadStatus::kOk ? SkipRest() : status;
  }

  void Run() {
    LoadStatus status = SkipTo(first_);
    for (int y = first_; status == LoadStatus::kOk && y <= last_; ++y) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        changed_.wait(lock, [&] { return y - released_ < kSlots || stop_; });
        if (stop_) break;
      }
      status = DecodeRow(y);
      if (status == LoadStatus::kOk && ((y + 1) % kBatch == 0 || y == last_)) {
        std::lock_guard<std::mutex> lock(mu_);
        produced_ = y + 1;
        changed_.notify_all();
      }
    }
    if (status == LoadStatus::kOk && !stop_requested()) status = SkipRest();
    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
    done_ = true;
    changed_.notify_all();
  }

  bool stop_requested() {
    std::lock_guard<std::mutex> lock(mu_);
    return stop_;
  }

  RowDecoder* decoder_;
  const int height_;
  const int first_, last_;
  const size_t row_bytes_;
  std::vector<uint8_t> ring_;
  std::vector<uint8_t> grey_row_;  // a grey row before it is spread
  int next_ = 0;                   // the decoder's next row
  std::mutex mu_;
  std::condition_variable changed_;
  int produced_;  // rows before this one are in the ring
  int released_;  // rows before this one may be overwritten
  LoadStatus status_ = LoadStatus::kOk;  // why decoding stopped early
  bool done_ = false, stop_ = false;
  // The consumer's own copies, read without the lock.
  int seen_ = 0;
  int released_seen_ = 0;
  bool inline_ = false;  // no thread: rows are decoded as asked for
  // Last: starts once everything above is set.
  BesideTask producer_;
};

// The admission holds a row's buffers to the budget at this much a pixel.
static_assert(RowRing::kSlots * 3 < kRowBufferBytesPerPixel);

}  // namespace

LoadStatus RowDecoder::ReadRowsInto(int count, uint8_t* scratch) {
  LoadStatus status = LoadStatus::kOk;
  for (int i = 0; i < count && status == LoadStatus::kOk; ++i) {
    status = ReadRow(scratch);
  }
  return status;
}

LoadStatus WholeImageRows::SkipRows(int count) {
  next_ += size_t(count) * row_bytes_;
  return LoadStatus::kOk;
}

LoadStatus WholeImageRows::ReadRow(uint8_t* row) {
  std::memcpy(row, next_, row_bytes_);
  next_ += row_bytes_;
  return LoadStatus::kOk;
}

cv::Size WorkSize(cv::Size source) {
  return {source.width / kWorkDivisor, source.height / kWorkDivisor};
}

LoadStatus ReduceRows(RowDecoder* decoder, cv::Size source, bool grey,
                      cv::Range rows, cv::Mat* workImage) {
  const cv::Size target = WorkSize(source);
  const cv::Rect part(0, rows.start, target.width, rows.size());
  CubicResizer resizer(source, target);
  // The source rows the part reads (none when it is empty: the image is
  // still read to the end).
  const cv::Rect footprint =
      rows.empty() ? cv::Rect(0, 0, 0, 0) : resizer.SourceFootprint(part);
  RowRing ring(decoder, source, grey, footprint.y, footprint.br().y - 1);
  try {
    if (!rows.empty()) {
      cv::Mat out = workImage->rowRange(rows);
      resizer.Resize([&](int y) { return ring.Row(y); }, 0, part, out);
    }
  } catch (const DecodeStopped& stopped) {
    return stopped.status;
  }
  return ring.Finish();
}

// Makes `*workImage` for `source` and gives the rows of it that
// `rows_needed` asks for (all when it is empty).
cv::Range MakeWorkImage(cv::Size source, const RowsNeeded& rows_needed,
                        cv::Mat* workImage) {
  const cv::Size target = WorkSize(source);
  const cv::Range all(0, target.height);
  const cv::Range rows = rows_needed ? rows_needed(target) & all : all;
  workImage->create(target, CV_8UC3);
  return rows;
}

LoadStatus ReduceToWorkImage(RowDecoder* decoder, cv::Size source, bool grey,
                             const RowsNeeded& rows_needed,
                             cv::Mat* workImage) {
  const cv::Range rows = MakeWorkImage(source, rows_needed, workImage);
  return ReduceRows(decoder, source, grey, rows, workImage);
}

LoadStatus ReduceToWorkImageInTwo(RowDecoder* decoder,
                                  const SecondDecoder& second,
                                  double upper_share, cv::Size source,
                                  bool grey, const RowsNeeded& rows_needed,
                                  cv::Mat* workImage) {
  const cv::Range rows = MakeWorkImage(source, rows_needed, workImage);
  const int cut =
      rows.start + static_cast<int>(std::lround(rows.size() * upper_share));
  // Each part decodes on its own thread as its rows are asked for: the two
  // parts keep both cores busy without a ring thread each.
  LoadStatus upper = LoadStatus::kOk;
  LoadStatus lower = LoadStatus::kOk;
  RunSideBySide(
      [&] {
        const ScopedInlineBeside inline_only;
        upper = ReduceRows(decoder, source, grey, {rows.start, cut}, workImage);
      },
      [&] {
        const ScopedInlineBeside inline_only;
        lower = second([&](RowDecoder* lower_decoder) {
          return ReduceRows(lower_decoder, source, grey, {cut, rows.end},
                            workImage);
        });
      });
  return upper != LoadStatus::kOk ? upper : lower;
}

LoadStatus CatchDecodeFailures(const std::function<LoadStatus()>& decode) {
  try {
    return decode();
  } catch (const std::bad_alloc&) {
    return LoadStatus::kOutOfMemory;
  } catch (const std::system_error&) {  // the decoding thread
    return LoadStatus::kOutOfMemory;
  } catch (const cv::Exception& e) {
    return e.code == cv::Error::StsNoMem ? LoadStatus::kOutOfMemory
                                         : LoadStatus::kLibraryError;
  }
}

}  // namespace globespin
