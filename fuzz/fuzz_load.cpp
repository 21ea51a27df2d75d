// Fuzzes the whole run from file bytes: the loader (the streamed JPEG path
// and the general decoder), the renderer, the export and the GIF layer, as
// the program runs them; an input of odd size runs with --gpano and --srgb
// (the metadata read, the image placed, the frames converted).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "thumbnail/thumbnail.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Huge declared sizes only cost time here: the limit's own checks are
  // what is fuzzed, at a ceiling that keeps each input quick.
  setenv("GLOBESPIN_MAX_PIXELS", "16777216", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input as a file, in memory.
  const int fd = memfd_create("fuzz-input", MFD_CLOEXEC);
  if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size)) {
    if (fd >= 0) close(fd);
    return 0;
  }
  globespin::ThumbnailOptions options;
  options.gpano = options.srgb = size % 2 == 1;
  options.gif_path = "/dev/shm/globespin-fuzz-" + std::to_string(getpid());
  (void)globespin::MakeThumbnail("/proc/self/fd/" + std::to_string(fd),
                                 options);
  close(fd);
  unlink(options.gif_path.c_str());
  return 0;
}
