#include "load/input_limits.h"

#include <cctype>
#include <cstdlib>
#include <optional>
#include <string>

namespace globespin {

std::optional<uint64_t> MaxPixelsSetting() {
  const char* setting = std::getenv(kMaxPixelsVariable);
  if (setting == nullptr) return kDefaultMaxPixels;
  uint64_t v = 0;
  for (const char* c = setting; *c; ++c) {
    if (!std::isdigit(static_cast<unsigned char>(*c)) || v > kMaxMaxPixels) {
      return std::nullopt;
    }
    v = v * 10 + static_cast<uint64_t>(*c - '0');
  }
  if (v < 1 || v > kMaxMaxPixels) return std::nullopt;
  return v;
}

uint64_t MaxPixels() { return MaxPixelsSetting().value_or(kDefaultMaxPixels); }

LoadStatus CheckDeclaredSize(DeclaredSize size, uint64_t file_bytes) {
  // Sides are at most 2^32, so the product does not overflow.
  if (size.pixels() > MaxPixels()) return LoadStatus::kTooLarge;
  if (size.pixels() / kMaxPixelsPerByte > file_bytes) {
    return LoadStatus::kTooShort;
  }
  return LoadStatus::kOk;
}

void SetImageLibraryLimit() {
  const std::string limit = std::to_string(MaxPixels());
  // Sides are held to the same number, so that only the pixel count limits.
  for (const char* name :
       {"OPENCV_IO_MAX_IMAGE_PIXELS", "OPENCV_IO_MAX_IMAGE_WIDTH",
        "OPENCV_IO_MAX_IMAGE_HEIGHT"}) {
    setenv(name, limit.c_str(), 1);
  }
}

}  // namespace globespin
