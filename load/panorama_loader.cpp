#include "load/panorama_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "load/imread_plugin.h"
#include "load/jpeg_work_image.h"

namespace globespin {
namespace {

using ReadFunction = decltype(&globespin_read_work_image);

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
ReadFunction GeneralDecoder() {
  static const ReadFunction decoder = []() -> ReadFunction {
    const std::string dir = ExecutableDirectory();
    for (const std::string& path : {dir + "/" GLOBESPIN_PLUGIN_NAME,
                                    dir + "/" GLOBESPIN_PLUGIN_INSTALL_RELDIR
                                          "/" GLOBESPIN_PLUGIN_NAME}) {
      if (void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        return reinterpret_cast<ReadFunction>(
            dlsym(lib, "globespin_read_work_image"));
      }
    }
    return nullptr;
  }();
  return decoder;
}

LoadStatus LoadWithGeneralDecoder(const char* path, cv::Mat* workImage) {
  const ReadFunction read = GeneralDecoder();
  if (!read) return LoadStatus::kNoDecoder;
  switch (read(path, kWorkDivisor, workImage)) {
    case kGlobespinImreadOk:
      return LoadStatus::kOk;
    case kGlobespinImreadTooSmall:
      return LoadStatus::kTooSmall;
    default:
      return LoadStatus::kUnreadable;
  }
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
