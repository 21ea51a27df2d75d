/*
 * Matches the first 132 bytes of an open file against known signatures, the DICOM mark before all
 * others, and refuses whatever matches none.
 */
#include "load/input_format.h"

#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace globespin {
namespace {

constexpr size_t kDicomMarkAt = 128;

}  // namespace

InputFormat SniffInputFormat(int fd) {
  uint8_t h[kDicomMarkAt + 4] = {};
  const size_t n = ReadAt(fd, 0, h, sizeof h);
  // Tests against n, not the buffer's size, so the zeros that fill h after a short file's data
  // cannot complete a signature: a file of just the three bytes II* does not match "II*\0".
  auto starts = [&](const char* magic, size_t size, size_t at = 0) {
    return n >= at + size && std::memcmp(h + at, magic, size) == 0;
  };
  auto blank = [](uint8_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
  };
  // A DICOM file's preamble may be a whole image of another format, there
  // to be read by that format's decoder.
  if (starts("DICM", 4, kDicomMarkAt)) return InputFormat::kRefused;
  if (starts("\xFF\xD8\xFF", 3)) return InputFormat::kJpeg;
  if (starts("\x89PNG\r\n\x1a\n", 8)) return InputFormat::kPng;
  if (starts("II*\0", 4) || starts("MM\0*", 4) || starts("II+\0", 4) ||
      starts("MM\0+", 4)) {
    return InputFormat::kTiff;
  }
  // Bytes 4 to 7 hold the RIFF chunk's size, which varies from file to file, so they are not
  // compared.
  if (starts("RIFF", 4) && starts("WEBP", 4, 8)) return InputFormat::kWebp;
  if (starts("BM", 2)) return InputFormat::kBmp;
  if (n >= 3 && h[0] == 'P' && h[1] >= '1' && h[1] <= '7' && blank(h[2])) {
    return InputFormat::kPnm;
  }
  if (starts("#?RADIANCE", 10) || starts("#?RGBE", 6)) {
    return InputFormat::kRadiance;
  }
  return InputFormat::kRefused;
}

size_t ReadAt(int fd, uint64_t offset, void* out, size_t n) {
  auto* bytes = static_cast<uint8_t*>(out);
  size_t done = 0;
  while (done < n) {
    // If 100 of 132 bytes arrive first, the next call asks for 32 at offset + 100.
    const ssize_t got =
        pread(fd, bytes + done, n - done, static_cast<off_t>(offset + done));
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

}  // namespace globespin
