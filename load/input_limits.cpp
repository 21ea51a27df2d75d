#include "load/input_limits.h"

#include <sys/mman.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <string>

namespace globespin {

namespace {

constexpr uint64_t kMaxMegabytesSetting = uint64_t{1} << 20;

// The whole number from 1 to `most` that the environment variable `name`
// holds; `fallback` when it is not set; nullopt when it is set to anything
// else (empty, a sign, a space, another character, out of range).
std::optional<uint64_t> Setting(const char* name, uint64_t most,
                                uint64_t fallback) {
  const char* setting = std::getenv(name);
  if (setting == nullptr) return fallback;
  uint64_t v = 0;
  for (const char* c = setting; *c; ++c) {
    if (!std::isdigit(static_cast<unsigned char>(*c)) || v > most) {
      return std::nullopt;
    }
    v = v * 10 + static_cast<uint64_t>(*c - '0');
  }
  if (v < 1 || v > most) return std::nullopt;
  return v;
}

}  // namespace

std::optional<uint64_t> MaxPixelsSetting() {
  return Setting(kMaxPixelsVariable, kMaxMaxPixels, kDefaultMaxPixels);
}

std::optional<uint64_t> MaxDecodeMegabytesSetting() {
  return Setting(kMaxDecodeMegabytesVariable, kMaxMegabytesSetting,
                 kDefaultMaxDecodeMegabytes);
}

uint64_t MaxDecodeMegabytes() {
  return MaxDecodeMegabytesSetting().value_or(kDefaultMaxDecodeMegabytes);
}

uint64_t MaxPixels() { return MaxPixelsSetting().value_or(kDefaultMaxPixels); }

InputLimits LimitsInForce() {
  return {MaxPixels(), MaxDecodeMegabytes() << 20};
}

bool AddressSpaceCanBeHad(size_t bytes) {
  void* probe = mmap(nullptr, bytes, PROT_NONE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (probe == MAP_FAILED) return false;
  munmap(probe, bytes);
  return true;
}

uint64_t ImageLibraryPixelLimit(const InputLimits& limits) {
  return std::min(limits.max_pixels,
                  limits.max_decode_bytes / kWholeImageBytesPerPixel);
}

void SetImageLibraryLimit() {
  const std::string limit = std::to_string(ImageLibraryPixelLimit());
  // Sides are held to the same number, so that only the pixel count limits.
  for (const char* name :
       {"OPENCV_IO_MAX_IMAGE_PIXELS", "OPENCV_IO_MAX_IMAGE_WIDTH",
        "OPENCV_IO_MAX_IMAGE_HEIGHT"}) {
    setenv(name, limit.c_str(), 1);
  }
}

}  // namespace globespin
