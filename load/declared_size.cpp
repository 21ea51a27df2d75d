#include "load/declared_size.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

namespace globespin {
namespace {

// Every header read here fits in the first 64 KiB of the file, except a
// TIFF's first directory, which is read where its offset points.
constexpr size_t kHeadBytes = 64 << 10;

uint64_t Big(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}
uint64_t Little(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

bool ReadAt(int fd, uint64_t offset, uint8_t* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t got =
        pread(fd, out + done, n - done, static_cast<off_t>(offset + done));
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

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
  for (int i = 0; i < 64 && !text.AtEnd(); ++i) {
    const std::string key = text.Word();
    if (key == "ENDHDR") break;
    if (key == "WIDTH") width = text.Number();
    if (key == "HEIGHT") height = text.Number();
  }
  return Pair(width, height);
}

std::optional<DeclaredSize> Tiff(int fd, const uint8_t* head, size_t n) {
  if (n < 8) return std::nullopt;
  const bool little = head[0] == 'I';
  auto get = [little](const uint8_t* p, int bytes) {
    return little ? Little(p, bytes) : Big(p, bytes);
  };
  const uint64_t ifd = get(head + 4, 4);
  uint8_t count_bytes[2];
  if (!ReadAt(fd, ifd, count_bytes, 2)) return std::nullopt;
  const uint64_t count = get(count_bytes, 2);
  std::string entries(count * 12, '\0');
  auto* e = reinterpret_cast<uint8_t*>(entries.data());
  if (!ReadAt(fd, ifd + 2, e, entries.size())) return std::nullopt;
  std::optional<uint64_t> width, height;
  for (uint64_t i = 0; i < count; ++i, e += 12) {
    const uint64_t tag = get(e, 2), type = get(e + 2, 2);
    // SHORT or LONG, one value, held in the entry itself.
    const std::optional<uint64_t> value =
        type == 3   ? std::optional(get(e + 8, 2))
        : type == 4 ? std::optional(get(e + 8, 4))
                    : std::nullopt;
    if (tag == 256) width = value;
    if (tag == 257) height = value;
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
    const ssize_t got = pread(fd, h + n, buffer.size() - n, n);
    if (got <= 0) break;
    n += static_cast<size_t>(got);
  }
  std::optional<DeclaredSize> size;
  if (Starts(h, n, "II*\0", 4) || Starts(h, n, "MM\0*", 4)) {
    size = Tiff(fd, h, n);
  } else if (Starts(h, n, "P7", 2)) {
    size = Pam(Text(h + 2, n - 2));
  }
  if (size && (size->width > UINT32_MAX || size->height > UINT32_MAX)) {
    size = DeclaredSize{UINT32_MAX, UINT32_MAX};
  }
  return size;
}

}  // namespace globespin
