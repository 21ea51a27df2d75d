#include "load/panorama_loader.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "load/imread_plugin.h"
#include "load/input_limits.h"
#include "load/jpeg_work_image.h"

namespace globespin {
namespace {

using ReadFunction = decltype(&globespin_read_work_image);

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::string ExecutableDirectory() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  const std::string exe(buf, static_cast<size_t>(n));
  return exe.substr(0, exe.rfind('/'));
}

LoadStatus StatusOfErrno(int error) {
  if (error == EMFILE || error == ENFILE) return LoadStatus::kNoDescriptors;
  if (error == ENOMEM) return LoadStatus::kOutOfMemory;
  return LoadStatus::kUnreadable;
}

// The general decoder: the plugin beside the executable (build tree) or in
// its installed place relative to it. Loaded once; on failure `*status`
// says why: kNoDescriptors or kOutOfMemory when the dynamic loader ran out,
// else kNoDecoder (neither file exists, or the plugin or a library it needs
// is missing or damaged).
ReadFunction GeneralDecoder(LoadStatus* status) {
  static ReadFunction decoder = nullptr;
  if (decoder) return decoder;
  // The image library reads its limits when its codec module loads.
  SetImageLibraryLimit();
  const std::string dir = ExecutableDirectory();
  *status = LoadStatus::kNoDecoder;
  for (const std::string& path :
       {dir + "/" GLOBESPIN_PLUGIN_NAME,
        dir + "/" GLOBESPIN_PLUGIN_INSTALL_RELDIR "/" GLOBESPIN_PLUGIN_NAME}) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) *status = StatusOfErrno(errno);
      continue;
    }
    if (void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
      decoder = reinterpret_cast<ReadFunction>(
          dlsym(lib, "globespin_read_work_image"));
      return decoder;
    }
    // The file is there: it could not be loaded for lack of descriptors or
    // memory (mapping a segment, thread-local storage), or because it, or
    // a library it needs, is missing or damaged.
    const char* why = dlerror();
    const std::string reason = why ? why : "";
    auto says = [&reason](const char* text) {
      return reason.find(text) != std::string::npos;
    };
    if (says(std::strerror(EMFILE)) || says(std::strerror(ENFILE)) ||
        says("Error 24") || says("Error 23")) {
      *status = LoadStatus::kNoDescriptors;
    } else if (says(std::strerror(ENOMEM)) || says("failed to map") ||
               says("cannot map") || says("cannot allocate") ||
               says("out of memory")) {
      *status = LoadStatus::kOutOfMemory;
    } else {
      *status = LoadStatus::kNoDecoder;
    }
    return nullptr;
  }
  return nullptr;
}

LoadStatus LoadWithGeneralDecoder(int fd, cv::Mat* workImage) {
  LoadStatus failure = LoadStatus::kNoDecoder;
  const ReadFunction read = GeneralDecoder(&failure);
  if (!read) return failure;
  switch (read(fd, kWorkDivisor, workImage)) {
    case kGlobespinImreadOk:
      return LoadStatus::kOk;
    case kGlobespinImreadTooSmall:
      return LoadStatus::kTooSmall;
    case kGlobespinImreadTooLarge:
      return LoadStatus::kTooLarge;
    case kGlobespinImreadOutOfMemory:
      return LoadStatus::kOutOfMemory;
    case kGlobespinImreadNoDescriptors:
      return LoadStatus::kNoDescriptors;
    case kGlobespinImreadFailed:
      throw cv::Exception(cv::Error::StsError, "the image decoder failed",
                          "LoadWithGeneralDecoder", __FILE__, __LINE__);
    default:
      return LoadStatus::kUnreadable;
  }
}

LoadStatus StatusOf(JpegLoad load) {
  switch (load) {
    case JpegLoad::kOk:
      return LoadStatus::kOk;
    case JpegLoad::kUnreadable:
    case JpegLoad::kNotHandled:
      return LoadStatus::kUnreadable;
    case JpegLoad::kTooSmall:
      return LoadStatus::kTooSmall;
    case JpegLoad::kTooLarge:
      return LoadStatus::kTooLarge;
    case JpegLoad::kTooShort:
      return LoadStatus::kTooShort;
    case JpegLoad::kOutOfMemory:
      return LoadStatus::kOutOfMemory;
  }
  return LoadStatus::kUnreadable;
}

}  // namespace

LoadStatus LoadWorkImage(const char* path, cv::Mat* workImage,
                         const RowsNeeded& rows_needed) {
  // Without blocking: opening a FIFO with no writer would wait for one.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return StatusOfErrno(errno);
  File file(fdopen(fd, "rb"));
  if (!file) {
    close(fd);
    return LoadStatus::kOutOfMemory;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return LoadStatus::kUnreadable;
  }
  const auto file_bytes = static_cast<uint64_t>(st.st_size);
  if (LooksLikeJpeg(fd)) {
    const JpegLoad load =
        LoadJpegWorkImage(file.get(), file_bytes, workImage, rows_needed);
    if (load != JpegLoad::kNotHandled) return StatusOf(load);
  } else if (const std::optional<DeclaredSize> size = ReadDeclaredSize(fd)) {
    switch (CheckDeclaredSize(*size, file_bytes)) {
      case SizeCheck::kTooLarge:
        return LoadStatus::kTooLarge;
      case SizeCheck::kTooShort:
        return LoadStatus::kTooShort;
      case SizeCheck::kOk:
        break;
    }
  }
  return LoadWithGeneralDecoder(fd, workImage);
}

}  // namespace globespin
