/*
 * Converts 24-bit bitmaps to RGBA, keeps them under opaque handles, and turns a list of handles
 * into a GIF file. A handle is the address of a heap bitmap owned by one shared table, which a
 * mutex guards. Creation adds an entry, writing looks every handle up before reading through it,
 * and release removes the entry. Encoding and file output happen after the mutex is dropped.
 */
#include "imgctl/imgctl.h"

#include <cerrno>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "file/atomic_file.h"
#include "gif/encode.h"

namespace globespin::imgctl {

struct Bitmap {
  int width;
  int height;
  std::vector<uint8_t> rgba;  // top row first
};

namespace {

// At four bytes per pixel this caps one RGBA buffer at 2^30 bytes.
constexpr uint64_t kMaxPixels = uint64_t{1} << 28;

// Every live handle, so that a null, released or foreign one is recognised
// instead of being dereferenced.
std::mutex& RegistryMutex() {
  static std::mutex m;
  return m;
}
// The key equals the address its value owns, so a lookup compares pointers and never reads through
// the one given.
std::unordered_map<const Bitmap*, std::unique_ptr<Bitmap>>& Registry() {
  static std::unordered_map<const Bitmap*, std::unique_ptr<Bitmap>> live;
  return live;
}

}  // namespace

BitmapHandle CreateBitmap(const BitmapInfo* info, const void* pixels) {
  if (!info || !pixels) return nullptr;
  const BitmapInfoHeader& h = info->bmiHeader;
  // INT32_MIN is refused because its negation below would overflow.
  if (h.biSize < sizeof(BitmapInfoHeader) || h.biPlanes != 1 ||
      h.biBitCount != 24 || h.biCompression != kBiRgb || h.biWidth <= 0 ||
      h.biHeight == 0 || h.biHeight == INT32_MIN) {
    return nullptr;
  }
  const uint32_t width = static_cast<uint32_t>(h.biWidth);
  const uint32_t height =
      static_cast<uint32_t>(h.biHeight < 0 ? -h.biHeight : h.biHeight);
  // The product is taken in 64 bits, since two 32-bit factors could wrap and slip under the limit.
  if (uint64_t{width} * height > kMaxPixels) return nullptr;

  try {
    auto bitmap = std::make_unique<Bitmap>();
    bitmap->width = static_cast<int>(width);
    bitmap->height = static_cast<int>(height);
    bitmap->rgba.resize(size_t{width} * height * 4);
    const uint64_t stride = DibRowBytes(width);
    const auto* src = static_cast<const uint8_t*>(pixels);
    for (uint32_t y = 0; y < height; ++y) {
      // Bottom-up rows unless the height is negative.
      const uint32_t from = h.biHeight > 0 ? height - 1 - y : y;
      // For a bottom-up image 5 wide and 2 high, a row is 15 bytes padded to 16, so output row 0
      // reads from offset 16 and row 1 from 0.
      const uint8_t* in = src + from * stride;
      uint8_t* out = &bitmap->rgba[size_t{y} * width * 4];
      for (uint32_t x = 0; x < width; ++x, in += 3, out += 4) {
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
        out[3] = 255;
      }
    }
    // The address is taken before the move below empties the pointer.
    BitmapHandle handle = bitmap.get();
    std::lock_guard<std::mutex> lock(RegistryMutex());
    Registry().emplace(handle, std::move(bitmap));
    return handle;
  } catch (const std::exception&) {  // out of memory or of threads
    errno = ENOMEM;
    return nullptr;
  }
}

int WriteAnimatedGif(const char* path, const BitmapHandle* handles, int count,
                     uint16_t delay, const AnimationOptions* options) {
  if (!path || !*path || !handles || count < 1) return 0;
  try {
    std::vector<gif::RgbaFrame> frames;
    {
      std::lock_guard<std::mutex> lock(RegistryMutex());
      for (int i = 0; i < count; ++i) {
        if (!Registry().count(handles[i])) return 0;
        frames.push_back(
            {handles[i]->width, handles[i]->height, handles[i]->rgba.data()});
      }
    }
    gif::EncodeOptions encoding;
    if (options) encoding.max_bytes = options->max_bytes;
    const std::optional<std::vector<uint8_t>> bytes =
        gif::EncodeGifAnimation(frames, delay, encoding);
    if (!bytes) {
      // The encoder's EFBIG (no file within the budget) is told apart from
      // a write's (a file size limit).
      if (errno == EFBIG) errno = EMSGSIZE;
      return 0;
    }
    return file::WriteFileAtomically(path, bytes->data(), bytes->size()) ? 1
                                                                         : 0;
  } catch (const std::exception&) {  // out of memory or of threads
    errno = ENOMEM;
    return 0;
  }
}

void ReleaseBitmap(BitmapHandle handle) {
  // Declared before the lock, so it is destroyed after the unlock and the pixels are freed without
  // holding up other threads.
  std::unique_ptr<Bitmap> owned;
  std::lock_guard<std::mutex> lock(RegistryMutex());
  auto it = Registry().find(handle);
  if (it == Registry().end()) return;
  owned = std::move(it->second);
  Registry().erase(it);
}

}  // namespace globespin::imgctl
