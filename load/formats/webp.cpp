#include "load/formats/webp.h"

#include <sys/mman.h>
#include <unistd.h>
#include <webp/decode.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <vector>

namespace globespin {
namespace {

// The features are read from the first this many bytes.
constexpr size_t kHeadBytes = 64 << 10;
// The decoder is given the file at most this many bytes more at a time:
// smooth rows (a sky) cost a few dozen bytes each, and rows decoded ahead
// of the reduction take memory until it has them.
constexpr size_t kMaxFeedBytes = 8 << 10;
// libwebp decodes all it can of what it is given, and a flat image packs
// many rows into a byte: the chunks are sized from the rows the last one
// gave, so that one gives about this many rows.
constexpr int kRowsPerChunk = 16;

// What libwebp keeps for the whole image, in bytes a pixel: a lossless
// image's pixels (ARGB), a lossy image's alpha plane.
constexpr uint64_t kLosslessBytesPerPixel = 4;
constexpr uint64_t kAlphaBytesPerPixel = 1;

LoadStatus StatusOf(VP8StatusCode code) {
  switch (code) {
    case VP8_STATUS_OK:
      return LoadStatus::kOk;
    case VP8_STATUS_OUT_OF_MEMORY:
    // libwebp's own output set-up ran out of memory: nothing else aborts
    // a decode that has no callbacks of ours.
    case VP8_STATUS_USER_ABORT:
      return LoadStatus::kOutOfMemory;
    case VP8_STATUS_NOT_ENOUGH_DATA:
      return LoadStatus::kTooShort;
    default:
      return LoadStatus::kUnreadable;
  }
}

// The bytes of the file open at a descriptor, read into one buffer as the
// decoder needs them: libwebp keeps every byte of a lossy image's data to
// its end, and reads a buffer it is given in place, where what it is
// appended it copies into a buffer it grows a page at a time.
class FileBytes {
 public:
  FileBytes(int fd, size_t bytes)
      : fd_(fd),
        data_(
            std::make_unique_for_overwrite<uint8_t[]>(bytes == 0 ? 1 : bytes)),
        capacity_(bytes) {}

  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }

  // Reads up to `count` more bytes (fewer at the end of the file); kOk, or
  // why the file could not be read.
  LoadStatus Extend(size_t count) {
    count = std::min(count, capacity_ - size_);
    while (count > 0) {
      const ssize_t got =
          pread(fd_, data_.get() + size_, count, static_cast<off_t>(size_));
      if (got < 0) return StatusOfErrno(errno);
      if (got == 0) {  // the file has been cut since it was measured
        capacity_ = size_;
        break;
      }
      size_ += static_cast<size_t>(got);
      count -= static_cast<size_t>(got);
    }
    return LoadStatus::kOk;
  }
  bool complete() const { return size_ == capacity_; }

 private:
  const int fd_;
  std::unique_ptr<uint8_t[]> data_;
  size_t capacity_;
  size_t size_ = 0;
};

// Anonymous memory that is only reserved until it is written, and whose
// pages can be given back.
class Reservation {
 public:
  explicit Reservation(size_t bytes) : bytes_(bytes) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<uint8_t*>(p);
  }
  ~Reservation() { munmap(data_, bytes_); }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;

  uint8_t* data() const { return data_; }
  // Gives back the whole pages of [0, end).
  void Release(size_t end) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t to = end / page * page;
    if (to > released_) {
      madvise(data_ + released_, to - released_, MADV_DONTNEED);
      released_ = to;
    }
  }

 private:
  uint8_t* data_ = nullptr;
  size_t bytes_;
  size_t released_ = 0;
};

struct IDecoderDeleter {
  void operator()(WebPIDecoder* decoder) const { WebPIDelete(decoder); }
};

// The rows of an incremental decode, for the row reduction.
class WebpRows : public RowDecoder {
 public:
  WebpRows(FileBytes* file, cv::Size size)
      : file_(file),
        row_bytes_(size_t(size.width) * 3),
        output_(row_bytes_ * size_t(size.height)) {
    WebPInitDecBuffer(&buffer_);
    buffer_.colorspace = MODE_BGR;
    buffer_.is_external_memory = 1;
    buffer_.u.RGBA.rgba = output_.data();
    buffer_.u.RGBA.stride = static_cast<int>(row_bytes_);
    buffer_.u.RGBA.size = row_bytes_ * size_t(size.height);
    decoder_.reset(WebPINewDecoder(&buffer_));
    if (!decoder_) throw std::bad_alloc();
  }

  LoadStatus SkipRows(int count) override {
    for (int i = 0; i < count; ++i) {
      const LoadStatus status = Advance();
      if (status != LoadStatus::kOk) return status;
    }
    return LoadStatus::kOk;
  }

  LoadStatus ReadRow(uint8_t* row) override {
    const LoadStatus status = Advance();
    if (status == LoadStatus::kOk) {
      std::memcpy(row, output_.data() + row_bytes_ * next_row_ - row_bytes_,
                  row_bytes_);
    }
    return status;
  }

 private:
  // Makes the next row decoded and moves past it, giving back the rows
  // before it.
  LoadStatus Advance() {
    while (next_row_ >= decoded_rows_) {
      if (done_) return LoadStatus::kTooShort;
      const LoadStatus status = Feed();
      if (status != LoadStatus::kOk) return status;
    }
    output_.Release(row_bytes_ * next_row_);
    ++next_row_;
    return LoadStatus::kOk;
  }

  // Gives the decoder the next chunk of the file.
  LoadStatus Feed() {
    const size_t before = file_->size();
    const LoadStatus read = file_->Extend(want_);
    if (read != LoadStatus::kOk) return read;
    const bool got = file_->size() > before;
    const VP8StatusCode code =
        WebPIUpdate(decoder_.get(), file_->data(), file_->size());
    if (code != VP8_STATUS_OK && code != VP8_STATUS_SUSPENDED) {
      const LoadStatus status = StatusOf(code);
      // libwebp does not always say that an allocation failed (an error
      // it records first can stand in for it): where a few megabytes can
      // no longer be had, running out of memory is the likelier reason.
      return status == LoadStatus::kUnreadable &&
                     !AddressSpaceCanBeHad(size_t{8} << 20)
                 ? LoadStatus::kOutOfMemory
                 : status;
    }
    int last_y = 0;
    WebPIDecGetRGB(decoder_.get(), &last_y, nullptr, nullptr, nullptr);
    const int rows = last_y - decoded_rows_;
    decoded_rows_ = last_y;
    if (rows > kRowsPerChunk) {
      want_ = std::max<size_t>(1, want_ * kRowsPerChunk / size_t(rows));
    } else if (rows < kRowsPerChunk / 2) {
      want_ = std::min(kMaxFeedBytes, want_ * 2);
    }
    // The image is complete, or the file has ended before it.
    done_ = code == VP8_STATUS_OK || !got;
    return LoadStatus::kOk;
  }

  FileBytes* file_;
  const size_t row_bytes_;
  Reservation output_;
  WebPDecBuffer buffer_;  // the decoder's view of output_
  std::unique_ptr<WebPIDecoder, IDecoderDeleter> decoder_;
  size_t want_ = 4096;  // the next chunk's size
  int decoded_rows_ = 0;
  int next_row_ = 0;
  bool done_ = false;
};

// The chunks walked for the metadata: an extended file has a few (VP8X,
// ICCP, ANIM, the image's, EXIF, XMP and any unknown ones).
constexpr int kMaxMetadataChunks = 256;

uint32_t Little32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
         uint32_t{p[3]} << 24;
}

// Reads the `size` bytes at `offset` of `file` into `*bytes` when they are
// within the bound and the file (else notes them dropped, or leaves them).
void KeepChunk(const InputFile& file, uint64_t offset, uint64_t size,
               std::string* bytes, bool* dropped) {
  if (size > kMaxMetadataBytes) {
    *dropped = true;
  } else if (offset + size <= file.bytes) {
    bytes->resize(static_cast<size_t>(size));
    if (file.ReadAt(offset, bytes->data(), bytes->size()) != bytes->size()) {
      bytes->clear();
    }
  }
}

// The payloads of the first ICCP and XMP chunks of an extended WebP (whose
// first chunk is VP8X), from the chunk headers read with pread: at most
// kMaxMetadataChunks of them, within the RIFF size and the file.
ImageMetadata ReadMetadata(const InputFile& file) {
  ImageMetadata metadata;
  uint8_t head[20];
  if (file.ReadAt(0, head, sizeof head) != sizeof head ||
      std::memcmp(head + 12, "VP8X", 4) != 0) {
    return metadata;
  }
  const uint64_t end = std::min<uint64_t>(file.bytes, 8 + Little32(head + 4));
  bool icc_seen = false, xmp_seen = false;
  uint64_t at = 12;
  for (int i = 0; i < kMaxMetadataChunks && at + 8 <= end; ++i) {
    uint8_t header[8];
    if (file.ReadAt(at, header, sizeof header) != sizeof header) break;
    const uint64_t size = Little32(header + 4);
    if (!icc_seen && std::memcmp(header, "ICCP", 4) == 0) {
      icc_seen = true;
      KeepChunk(file, at + 8, size, &metadata.icc, &metadata.icc_dropped);
    } else if (!xmp_seen && std::memcmp(header, "XMP ", 4) == 0) {
      xmp_seen = true;
      KeepChunk(file, at + 8, size, &metadata.xmp, &metadata.xmp_dropped);
    }
    if (icc_seen && xmp_seen) break;
    at += 8 + size + (size & 1);
  }
  return metadata;
}

}  // namespace

LoadStatus DecodeWebp(const InputFile& input, const InputLimits&,
                      RowSink* sink) {
  FileBytes file(input.fd, static_cast<size_t>(input.bytes));
  const LoadStatus read = file.Extend(kHeadBytes);
  if (read != LoadStatus::kOk) return read;
  WebPBitstreamFeatures features;
  const VP8StatusCode code =
      WebPGetFeatures(file.data(), file.size(), &features);
  if (code != VP8_STATUS_OK) {
    return code == VP8_STATUS_OUT_OF_MEMORY ? LoadStatus::kOutOfMemory
                                            : LoadStatus::kUnreadable;
  }
  if (features.has_animation) return LoadStatus::kUnreadable;
  HeaderFacts facts;
  facts.width = static_cast<uint64_t>(features.width);
  facts.height = static_cast<uint64_t>(features.height);
  // A flat lossless image costs no bits a pixel: what libwebp holds whole
  // is held to the budget instead.
  facts.max_pixels_per_byte = 0;
  facts.whole_bytes = SaturatingProduct(
      facts.pixels(), features.format == 2 ? kLosslessBytesPerPixel
                      : features.has_alpha ? kAlphaBytesPerPixel
                                           : 0);
  const LoadStatus admitted = sink->Admit(
      facts, sink->wants_metadata() ? ReadMetadata(input) : ImageMetadata());
  if (admitted != LoadStatus::kOk) return admitted;
  WebpRows decoder(&file, cv::Size(features.width, features.height));
  return sink->Reduce(&decoder);
}

}  // namespace globespin
