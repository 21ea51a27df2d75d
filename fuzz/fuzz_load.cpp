// Fuzzes the whole program path from file bytes: the loader (the streamed
// JPEG path and the general decoder), the renderer, the export and the GIF
// layer.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "export/gif_export.h"
#include "load/panorama_loader.h"
#include "render/globe_renderer.h"
#include "thumbnail/parameters.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input as a file, in memory.
  const int fd = memfd_create("fuzz-input", MFD_CLOEXEC);
  if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size)) {
    if (fd >= 0) close(fd);
    return 0;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  cv::Mat work;
  std::optional<globespin::GlobeRenderer> renderer;
  const auto status = globespin::LoadWorkImage(
      path.c_str(), &work, [&](cv::Size s) -> cv::Range {
        // Huge working sizes only cost
        // time here; the rows are
        // still decoded.
        if (s.area() > (1 << 22)) return cv::Range(0, 0);
        renderer.emplace(s, globespin::kTilt);
        return renderer->SourceRows();
      });
  close(fd);
  if (status != globespin::LoadStatus::kOk || !renderer) return 0;
  std::vector<cv::Mat> frames;
  for (double yaw : {0.0, 354.0})
    frames.push_back(renderer->RenderFrame(work, yaw));
  char out[] = "/dev/shm/globespin-fuzz-XXXXXX";
  const int out_fd = mkstemp(out);
  if (out_fd < 0) return 0;
  close(out_fd);
  (void)globespin::WriteGifAnimation(out, frames.data(), 2,
                                     globespin::kFrameDelay);
  unlink(out);
  return 0;
}
