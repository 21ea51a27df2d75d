// The LZW coder of a GIF image, giving the same code stream as giflib's
// encoder, and letting its string table be searched (so a lossy colour
// choice can prefer strings the table already holds). One coder per thread;
// it writes to the vector Start() is given and owns nothing else.
#ifndef GLOBESPIN_GIF_LZW_ENCODER_H_
#define GLOBESPIN_GIF_LZW_ENCODER_H_

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace globespin::gif {

class LzwEncoder {
 public:
  // `bits_per_pixel`: the GIF's minimum code size, 2 to 8.
  explicit LzwEncoder(int bits_per_pixel)
      : bits_per_pixel_(bits_per_pixel),
        clear_code_(1 << bits_per_pixel),
        slots_(kSlots, kEmpty),
        // Left uninitialised: a code's entry is cleared when the code is
        // assigned, so only codes in use are ever touched.
        children_(new uint64_t[static_cast<size_t>(kMaxCode + 1) * 4]) {}

  // Starts a new image; its code stream goes to `out`, which must outlive
  // the image's last Finish(). The stream begins with a clear code.
  void Start(std::vector<uint8_t>* out) {
    out_ = out;
    acc_ = 0;
    acc_bits_ = 0;
    ResetTable();
    current_ = -1;
    Emit(clear_code_);
  }

  // The indices that extend the string of `code` (a code in the table), as
  // a bit set of four words (bit i of word w: index 64 w + i), and the code
  // of that string extended by `index` (which must be one of them).
  const uint64_t* Children(int code) const { return &children_[code * 4]; }
  int Child(int code, int index) const {
    return Find(static_cast<uint32_t>(code) << 8 | index);
  }
  // How many indices the longest string of the table that extends the
  // string of `code` adds to it (0 when none does).
  int Height(int code) const { return height_[code]; }
  // The bits of the next code.
  int CodeWidth() const { return running_bits_; }

  // The single indices that some longer string in the table continues, as a
  // bit set.
  const uint64_t* Continued() const { return continued_; }

  // Codes the next pixel. Returns whether it starts a string of its own in
  // the table as it was (the string before it emitted, the table not
  // cleared): the codes the table held then still hold, and those of the
  // strings starting with this index may follow with Extend().
  bool Add(uint8_t index) {
    if (current_ < 0) {
      current_ = index;
      return true;
    }
    if (children_[current_ * 4 + (index >> 6)] >> (index & 63) & 1) {
      current_ = Find(static_cast<uint32_t>(current_) << 8 | index);
      return false;
    }
    Emit(current_);
    const bool cleared = running_code_ >= kMaxCode;
    if (cleared) {
      // The table is full: a clear code, and it starts over.
      Emit(clear_code_);
      ResetTable();
    } else {
      children_[current_ * 4 + (index >> 6)] |= uint64_t{1} << (index & 63);
      if (current_ < clear_code_) {
        continued_[current_ >> 6] |= uint64_t{1} << (current_ & 63);
      }
      std::fill_n(&children_[running_code_ * 4], 4, 0);
      parent_[running_code_] = static_cast<int16_t>(current_);
      height_[running_code_] = 0;
      // The strings the new one extends reach at least as far as it.
      for (int s = current_, h = 1; s >= 0 && height_[s] < h; ++h) {
        height_[s] = static_cast<uint16_t>(h);
        s = parent_[s];
      }
      Insert(static_cast<uint32_t>(current_) << 8 | index, running_code_++);
    }
    current_ = index;
    return !cleared;
  }

  // Codes the next pixel, whose index extends the string being coded to the
  // string of `code`, which the table holds (Child() of the string's code
  // and the index): Add() without the look-up.
  void Extend(int code) { current_ = code; }

  // Ends the image: the last string, the end code and the final bits.
  void Finish() {
    if (current_ >= 0) Emit(current_);
    Emit(clear_code_ + 1);
    if (acc_bits_ > 0) out_->push_back(static_cast<uint8_t>(acc_));
    acc_ = 0;
    acc_bits_ = 0;
    current_ = -1;
  }

 private:
  // GIF codes have at most 12 bits.
  static constexpr int kMaxCode = 4095;
  // The string table as an open-addressed hash of (code, index) keys: twice
  // as many slots as codes, so it is at most half full and a probe is short.
  static constexpr uint32_t kSlots = 8192;
  static constexpr uint32_t kEmpty = UINT32_MAX;

  // A slot holds key << 12 | code; keys have 20 bits, codes 12.
  // Multiplicative hashing: 2654435761 is 2^32 divided by the golden ratio
  // (Knuth's constant), which spreads consecutive keys over the table; the
  // top 13 bits of the product pick one of the 2^13 slots.
  static uint32_t Slot(uint32_t key) { return (key * 2654435761u) >> 19; }
  int Find(uint32_t key) const {
    for (uint32_t s = Slot(key);; s = (s + 1) & (kSlots - 1)) {
      const uint32_t slot = slots_[s];
      if (slot >> 12 == key) return static_cast<int>(slot & 4095);
      if (slot == kEmpty) return -1;
    }
  }
  void Insert(uint32_t key, int code) {
    uint32_t s = Slot(key);
    while (slots_[s] != kEmpty) s = (s + 1) & (kSlots - 1);
    slots_[s] = key << 12 | static_cast<uint32_t>(code);
  }
  void ResetTable() {
    if (running_code_ > clear_code_ + 2) {
      std::fill(slots_.begin(), slots_.end(), kEmpty);
    }
    // The single-index codes; the others are cleared as they are assigned.
    std::fill_n(&children_[0], (clear_code_ + 2) * 4, 0);
    std::fill_n(continued_, 4, 0);
    std::fill_n(parent_, clear_code_ + 2, int16_t{-1});
    std::fill_n(height_, clear_code_ + 2, uint16_t{0});
    running_code_ = clear_code_ + 2;
    running_bits_ = bits_per_pixel_ + 1;
    max_code1_ = 1 << running_bits_;
  }
  // Appends a code at the current code width, least significant bit first.
  // The width grows once the next code to be assigned no longer fits, as
  // decoders expect.
  void Emit(int code) {
    acc_ |= static_cast<uint64_t>(code) << acc_bits_;
    acc_bits_ += running_bits_;
    while (acc_bits_ >= 8) {
      out_->push_back(static_cast<uint8_t>(acc_));
      acc_ >>= 8;
      acc_bits_ -= 8;
    }
    if (running_code_ >= max_code1_ && running_bits_ < 12) {
      max_code1_ = 1 << ++running_bits_;
    }
  }

  int bits_per_pixel_;
  int clear_code_;
  int running_code_ = 0;
  int running_bits_ = 0;
  int max_code1_ = 0;
  int current_ = -1;
  std::vector<uint8_t>* out_ = nullptr;
  uint64_t acc_ = 0;
  int acc_bits_ = 0;
  std::vector<uint32_t> slots_;
  // Per code, a bit for every index that follows it in the table.
  std::unique_ptr<uint64_t[]> children_;
  uint64_t continued_[4] = {};
  // Per code in use: the code of its string less the last index (-1 for
  // single indices), and its Height().
  int16_t parent_[kMaxCode + 1];
  uint16_t height_[kMaxCode + 1];
};

}  // namespace globespin::gif

#endif  // GLOBESPIN_GIF_LZW_ENCODER_H_
