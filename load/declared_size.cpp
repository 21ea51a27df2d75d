/*
 * Loads the head of the file into a buffer and, if it begins with "P7", scans its words for the
 * width and height. The scan is bounded in bytes, words and digits, so a malformed header costs
 * little and ends in nullopt or a capped size.
 */
#include "load/declared_size.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

namespace globespin {
namespace {

// Every header read here fits in the first 64 KiB of the file.
constexpr size_t kHeadBytes = 64 << 10;

// A PAM file's text header.
class Text {
 public:
  Text(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  bool AtEnd() const { return at_ >= n_; }
  // Skips blanks and '#' comments (to the end of their line).
  void SkipSpace() {
    while (at_ < n_ && (std::isspace(p_[at_]) || p_[at_] == '#')) {
      if (p_[at_] == '#') {
        while (at_ < n_ && p_[at_] != '\n') ++at_;
      } else {
        ++at_;
      }
    }
  }
  // Stops after 12 digits, so `v` stays below 10^12 and cannot overflow; further digits are left
  // for the next read. No digit at all gives nullopt.
  std::optional<uint64_t> Number() {
    SkipSpace();
    uint64_t v = 0;
    const size_t start = at_;
    while (at_ < n_ && std::isdigit(p_[at_]) && at_ - start < 12) {
      v = v * 10 + (p_[at_++] - '0');
    }
    if (at_ == start) return std::nullopt;
    return v;
  }
  // Empty at the end of the text. A word over 16 characters is returned in pieces, the remainder
  // by the next call.
  std::string Word() {
    SkipSpace();
    std::string w;
    while (at_ < n_ && !std::isspace(p_[at_]) && w.size() < 16) {
      w += static_cast<char>(p_[at_++]);
    }
    return w;
  }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t at_ = 0;
};

std::optional<DeclaredSize> Pair(std::optional<uint64_t> width,
                                 std::optional<uint64_t> height) {
  if (!width || !height) return std::nullopt;
  return DeclaredSize{*width, *height};
}

std::optional<DeclaredSize> Pam(Text text) {
  std::optional<uint64_t> width, height;
  // Values of other keys pass through as words: "DEPTH 3" takes two turns, "WIDTH 640" one. A
  // repeated key replaces the earlier value.
  for (int i = 0; i < 64 && !text.AtEnd(); ++i) {
    const std::string key = text.Word();
    if (key == "ENDHDR") break;
    if (key == "WIDTH") width = text.Number();
    if (key == "HEIGHT") height = text.Number();
  }
  return Pair(width, height);
}

bool Starts(const uint8_t* h, size_t n, const char* magic, size_t size) {
  return n >= size && std::memcmp(h, magic, size) == 0;
}

}  // namespace

std::optional<DeclaredSize> ReadDeclaredSize(int fd) {
  std::string buffer(kHeadBytes, '\0');
  auto* h = reinterpret_cast<uint8_t*>(buffer.data());
  size_t n = 0;
  while (n < buffer.size()) {
    // pread may return fewer bytes than asked, so it is repeated from where it stopped; end of
    // file or an error leaves the `n` bytes read so far to be judged.
    const ssize_t got = pread(fd, h + n, buffer.size() - n, n);
    if (got <= 0) break;
    n += static_cast<size_t>(got);
  }
  std::optional<DeclaredSize> size;
  if (Starts(h, n, "P7", 2)) size = Pam(Text(h + 2, n - 2));
  // One side over the limit sets both to it. The product of two such sides still fits in 64 bits,
  // which that of two 12-digit numbers would not.
  if (size && (size->width > UINT32_MAX || size->height > UINT32_MAX)) {
    size = DeclaredSize{UINT32_MAX, UINT32_MAX};
  }
  return size;
}

}  // namespace globespin
