// Rows in, working image out: the bicubic reduction of an image whose rows a
// decoder yields one at a time, top to bottom.
//
// The rows are fed to resample/cubic_resize.h as they arrive, so the
// full-size image never exists in memory: a decode costs a ring of 64 rows
// besides the working image. Only the source rows that the wanted rows of
// the working image read are decoded; the decoder skips the others (as
// cheaply as its format allows), down to the end of the image, so that
// damage anywhere is noticed. The decoder runs on a thread of its own, ahead
// of the reduction, so that decoding and reducing run side by side; where no
// thread can be started it runs on the calling thread, with the same result.
// The result equals the same rows of cv::resize(image, ..., INTER_CUBIC) of
// the whole decoded image (a grey image's value in all three channels).
#ifndef GLOBESPIN_LOAD_ROW_REDUCTION_H_
#define GLOBESPIN_LOAD_ROW_REDUCTION_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <opencv2/core.hpp>
#include <optional>

#include "load/load_status.h"

namespace globespin {

// A decoder that gives its image's rows in order, 8 bits a sample. Its
// calls come from one thread at a time, which need not be the one that
// made it.
class RowDecoder {
 public:
  virtual ~RowDecoder() = default;

  // Moves past the next `count` rows without giving them. kOk, or why
  // decoding cannot go on.
  [[nodiscard]] virtual LoadStatus SkipRows(int count) = 0;

  // Decodes the next row into `row`: width samples of grey, or width pixels
  // of blue, green and red (3 x width bytes). kOk, or why decoding cannot go
  // on (the row's contents are then undefined).
  [[nodiscard]] virtual LoadStatus ReadRow(uint8_t* row) = 0;

 protected:
  // SkipRows for a decoder that cannot skip: reads the next `count` rows
  // into `scratch` (room for one).
  [[nodiscard]] LoadStatus ReadRowsInto(int count, uint8_t* scratch);
};

// The rows of an image held whole in memory, `row_bytes` apart from
// `image` (which must outlive it).
class WholeImageRows : public RowDecoder {
 public:
  WholeImageRows(const uint8_t* image, size_t row_bytes)
      : next_(image), row_bytes_(row_bytes) {}
  LoadStatus SkipRows(int count) override;
  LoadStatus ReadRow(uint8_t* row) override;

 private:
  const uint8_t* next_;
  const size_t row_bytes_;
};

// Called with the working size once it is known; returns the rows of the
// working image the caller will read (see load/panorama_loader.h).
using RowsNeeded = std::function<cv::Range(cv::Size work_size)>;

// The working size of a source image: each side divided by kWorkDivisor.
cv::Size WorkSize(cv::Size source);

// Makes `*workImage` CV_8UC3 of WorkSize(`source`) and writes into it the
// rows `rows_needed` asks for (all when it is empty), by ReduceRows below;
// the other rows are left unwritten.
[[nodiscard]] LoadStatus ReduceToWorkImage(RowDecoder* decoder, cv::Size source,
                                           bool grey,
                                           const RowsNeeded& rows_needed,
                                           cv::Mat* workImage);

// Makes a second decoder of the same image, from its first row, and gives
// what `reduce` returns for it, or why the decoder could not be made.
using ReduceWith = std::function<LoadStatus(RowDecoder* decoder)>;
using SecondDecoder = std::function<LoadStatus(const ReduceWith& reduce)>;

// ReduceToWorkImage with the wanted rows cut in two: the first
// `upper_share` (0 to 1) of them from `decoder` on the calling thread, the
// others from the decoder `second` makes, on a thread beside it (after the
// upper part where no thread can be had). Each part decodes its rows as
// they are asked for, and each decoder is read to the end of its image, so
// the lower one decodes past the upper part as cheaply as it can skip.
// The same working image as ReduceToWorkImage; the status is the upper
// part's when that failed, else the lower part's. Throws what either part
// throws (ReduceRows), the upper part's first.
[[nodiscard]] LoadStatus ReduceToWorkImageInTwo(RowDecoder* decoder,
                                                const SecondDecoder& second,
                                                double upper_share,
                                                cv::Size source, bool grey,
                                                const RowsNeeded& rows_needed,
                                                cv::Mat* workImage);

// Writes rows `rows` (a range within its height, possibly empty) of
// `*workImage`, already made CV_8UC3 of WorkSize(`source`), from the rows of
// the `source`-sized image that `decoder` gives, grey (1 sample a pixel) if
// `grey`, else blue-green-red. The other rows of `*workImage` are left as
// they are. Reads the decoder to the end of its image either way. kOk, or
// the decoder's status when it failed. Throws std::bad_alloc when the ring
// cannot be had, and the image library's cv::Exception.
[[nodiscard]] LoadStatus ReduceRows(RowDecoder* decoder, cv::Size source,
                                    bool grey, cv::Range rows,
                                    cv::Mat* workImage);

// Runs `decode` (a whole streamed decode) and gives its status, or what it
// threw as a status: running out of memory or threads (std::bad_alloc,
// std::system_error, the image library's StsNoMem) is kOutOfMemory, the
// image library's other exceptions kLibraryError. Anything else is thrown
// on.
[[nodiscard]] LoadStatus CatchDecodeFailures(
    const std::function<LoadStatus()>& decode);

}  // namespace globespin

#endif  // GLOBESPIN_LOAD_ROW_REDUCTION_H_
