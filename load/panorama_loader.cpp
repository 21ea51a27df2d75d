#include "load/panorama_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <string>

#include "load/imread_plugin.h"
#include "load/jpeg_work_image.h"

namespace globespin {
namespace {

using ImreadFunction = decltype(&globespin_imread);

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

std::string ExecutableDirectory() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  const std::string exe(buf, static_cast<size_t>(n));
  return exe.substr(0, exe.rfind('/'));
}

// The general decoder: the plugin beside the executable (build tree) or in
// its installed place relative to it. Loaded once; nullptr if missing.
ImreadFunction GeneralDecoder() {
  static const ImreadFunction decoder = []() -> ImreadFunction {
    const std::string dir = ExecutableDirectory();
    for (const std::string& path : {dir + "/" GLOBESPIN_PLUGIN_NAME,
                                    dir + "/" GLOBESPIN_PLUGIN_INSTALL_RELDIR
                                          "/" GLOBESPIN_PLUGIN_NAME}) {
      if (void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        return reinterpret_cast<ImreadFunction>(dlsym(lib, "globespin_imread"));
      }
    }
    return nullptr;
  }();
  return decoder;
}

LoadStatus LoadWithGeneralDecoder(const char* path, cv::Mat* workImage) {
  const ImreadFunction imread = GeneralDecoder();
  if (!imread) return LoadStatus::kNoDecoder;
  cv::Mat sourceImage;
  if (imread(path, &sourceImage) != 0 || sourceImage.empty()) {
    return LoadStatus::kUnreadable;
  }
  if (sourceImage.cols < kWorkDivisor || sourceImage.rows < kWorkDivisor) {
    return LoadStatus::kTooSmall;
  }
  if (sourceImage.channels() == 1) {
    cv::cvtColor(sourceImage, sourceImage, cv::COLOR_GRAY2BGR);
  }
  cv::resize(sourceImage, *workImage,
             cv::Size(sourceImage.cols / kWorkDivisor,
                      sourceImage.rows / kWorkDivisor),
             0, 0, cv::INTER_CUBIC);
  return LoadStatus::kOk;
}

}  // namespace

LoadStatus LoadWorkImage(const char* path, cv::Mat* workImage,
                         const RowsNeeded& rows_needed) {
  {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path, "rb"));
    if (file && LooksLikeJpeg(file.get())) {
      switch (LoadJpegWorkImage(file.get(), workImage, rows_needed)) {
        case JpegLoad::kOk:
          return LoadStatus::kOk;
        case JpegLoad::kUnreadable:
          return LoadStatus::kUnreadable;
        case JpegLoad::kTooSmall:
          return LoadStatus::kTooSmall;
        case JpegLoad::kTooLarge:
          return LoadStatus::kTooLarge;
        case JpegLoad::kNotHandled:
          break;
      }
    }
  }
  return LoadWithGeneralDecoder(path, workImage);
}

}  // namespace globespin
