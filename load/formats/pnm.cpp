#include "load/formats/pnm.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <vector>

namespace globespin {
namespace {

// The file's bytes in order from a position, read a block at a time.
class ByteStream {
 public:
  explicit ByteStream(const InputFile& file)
      : file_(file), block_(kBlockBytes) {}

  // The next byte, or -1 at the end of the file (or on a failed read,
  // which `error()` then tells).
  int Get() {
    if (at_ == end_) {
      block_start_ += end_;
      at_ = 0;
      errno = 0;
      end_ = file_.ReadAt(block_start_, block_.data(), block_.size());
      if (end_ == 0) {
        error_ = errno;
        return -1;
      }
    }
    return block_[at_++];
  }
  uint64_t position() const { return block_start_ + at_; }
  int error() const { return error_; }

 private:
  static constexpr size_t kBlockBytes = 64 << 10;
  const InputFile& file_;
  std::vector<uint8_t> block_;
  uint64_t block_start_ = 0;  // of block_ in the file
  size_t at_ = 0, end_ = 0;
  int error_ = 0;
};

// Reads a decimal number as the image library does: skipping blanks and
// '#' comments (to the end of their line) before it, and the one byte
// after it, unless `one_digit` (a text bitmap's samples, which need no
// blank between them). kOk; kUnreadable on another character or a number
// over INT_MAX; kTooShort at the end of the file.
LoadStatus ReadNumber(ByteStream* in, int* number, bool one_digit = false) {
  int c = in->Get();
  while (!std::isdigit(c)) {
    if (c < 0) return LoadStatus::kTooShort;
    if (c == '#') {
      do c = in->Get();
      while (c >= 0 && c != '\n' && c != '\r');
      if (c >= 0) c = in->Get();
    } else if (std::isspace(c)) {
      c = in->Get();
    } else {
      return LoadStatus::kUnreadable;
    }
  }
  int64_t value = 0;
  do {
    value = value * 10 + (c - '0');
    if (value > INT_MAX) return LoadStatus::kUnreadable;
    if (one_digit) break;
    c = in->Get();
  } while (std::isdigit(c));
  if (c < 0) return LoadStatus::kTooShort;
  *number = static_cast<int>(value);
  return LoadStatus::kOk;
}

struct AnyMap {
  int kind = 0;  // 1 to 6
  int width = 0, height = 0, max = 1;
  uint64_t offset = 0;  // of the samples in the file

  bool binary() const { return kind >= 4; }
  bool bitmap() const { return kind == 1 || kind == 4; }
  bool colour() const { return kind == 3 || kind == 6; }
  int channels() const { return colour() ? 3 : 1; }
  bool wide() const { return max > 255; }  // 16-bit samples
  size_t pitch() const {
    const uint64_t bits =
        uint64_t(width) * channels() * (bitmap() ? 1 : 8) * (wide() ? 2 : 1);
    return static_cast<size_t>((bits + 7) / 8);
  }
};

// The rows of an any-map: binary ones each read where it lies, text ones
// parsed in order.
class PnmRows : public RowDecoder {
 public:
  PnmRows(const InputFile& file, ByteStream* text, const AnyMap& map)
      : file_(file),
        text_(text),
        map_(map),
        src_(map.binary() ? map.pitch() : 0),
        samples_(size_t(map.width) * map.channels()),
        scratch_(samples_.size()) {
    for (int i = 0; i <= map.max && i < 256; ++i) {
      scale_[i] = static_cast<uint8_t>(i * 255 / map.max);
    }
  }

  LoadStatus SkipRows(int count) override {
    if (map_.binary()) {
      next_ += count;
      return LoadStatus::kOk;
    }
    return ReadRowsInto(count, scratch_.data());
  }

  LoadStatus ReadRow(uint8_t* row) override {
    const LoadStatus status = map_.binary() ? ReadBinary() : ReadText();
    ++next_;
    if (status != LoadStatus::kOk) return status;
    // Samples come red-green-blue.
    const size_t n = samples_.size();
    for (size_t i = 0; i < n; i += map_.channels()) {
      if (map_.colour()) {
        row[i] = samples_[i + 2];
        row[i + 1] = samples_[i + 1];
        row[i + 2] = samples_[i];
      } else {
        row[i] = samples_[i];
      }
    }
    return LoadStatus::kOk;
  }

 private:
  LoadStatus ReadBinary() {
    errno = 0;
    if (file_.ReadAt(map_.offset + uint64_t(next_) * src_.size(), src_.data(),
                     src_.size()) != src_.size()) {
      // The file shrank since it was measured, or could not be read.
      return errno != 0 ? StatusOfErrno(errno) : LoadStatus::kUnreadable;
    }
    for (size_t i = 0; i < samples_.size(); ++i) {
      if (map_.bitmap()) {
        samples_[i] = (src_[i / 8] >> (7 - i % 8)) & 1 ? 0 : 255;
      } else {
        // 8-bit samples as they are; 16-bit ones (big-endian) by their
        // high byte.
        samples_[i] = src_[map_.wide() ? 2 * i : i];
      }
    }
    return LoadStatus::kOk;
  }

  LoadStatus ReadText() {
    for (uint8_t& sample : samples_) {
      int v = 0;
      const LoadStatus status = ReadNumber(text_, &v, map_.bitmap());
      if (status != LoadStatus::kOk) {
        return text_->error() != 0 ? StatusOfErrno(text_->error()) : status;
      }
      if (map_.bitmap()) {
        sample = v != 0 ? 0 : 255;
      } else {
        v = std::min(v, map_.max);
        sample = map_.wide() ? static_cast<uint8_t>(v >> 8) : scale_[v];
      }
    }
    return LoadStatus::kOk;
  }

  const InputFile& file_;
  ByteStream* text_;
  const AnyMap& map_;
  std::vector<uint8_t> src_;      // a binary row as the file has it
  std::vector<uint8_t> samples_;  // a row's 8-bit samples, in file order
  std::vector<uint8_t> scratch_;  // a skipped row
  uint8_t scale_[256] = {};       // text samples under 256 to 8 bits
  int next_ = 0;
};

}  // namespace

LoadStatus DecodePnm(const InputFile& file, const InputLimits&, RowSink* sink) {
  ByteStream in(file);
  AnyMap map;
  in.Get();  // 'P', as the format was told by
  map.kind = in.Get() - '0';
  if (map.kind < 1 || map.kind > 6) return LoadStatus::kUnreadable;
  LoadStatus status = ReadNumber(&in, &map.width);
  if (status == LoadStatus::kOk) status = ReadNumber(&in, &map.height);
  if (status == LoadStatus::kOk && !map.bitmap()) {
    status = ReadNumber(&in, &map.max);
  }
  if (status != LoadStatus::kOk || map.width <= 0 || map.height <= 0 ||
      map.max <= 0 || map.max > 65535) {
    return LoadStatus::kUnreadable;
  }
  map.offset = in.position();
  HeaderFacts facts;
  facts.width = uint64_t(map.width);
  facts.height = uint64_t(map.height);
  facts.channels = map.channels();
  if (map.binary()) {
    facts.least_file_bytes =
        SaturatingSum(map.offset, SaturatingProduct(facts.height, map.pitch()));
  }
  status = sink->Admit(facts);
  if (status != LoadStatus::kOk) return status;
  PnmRows rows(file, &in, map);
  return sink->Reduce(&rows);
}

}  // namespace globespin
