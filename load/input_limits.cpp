#include "load/input_limits.h"

#include <cctype>
#include <cstdlib>
#include <string>

namespace globespin {
namespace {

constexpr uint64_t kMaxSetting = uint64_t{1} << 40;

}  // namespace

uint64_t MaxPixels() {
  const char* setting = std::getenv(kMaxPixelsVariable);
  if (setting == nullptr || *setting == '\0') return kDefaultMaxPixels;
  uint64_t v = 0;
  for (const char* c = setting; *c; ++c) {
    if (!std::isdigit(static_cast<unsigned char>(*c)) || v > kMaxSetting) {
      return kDefaultMaxPixels;
    }
    v = v * 10 + static_cast<uint64_t>(*c - '0');
  }
  return v >= 1 && v <= kMaxSetting ? v : kDefaultMaxPixels;
}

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
