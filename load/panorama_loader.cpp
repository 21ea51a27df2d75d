#include "load/panorama_loader.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "load/bmp_work_image.h"
#include "load/declared_size.h"
#include "load/hdr_work_image.h"
#include "load/imread_plugin.h"
#include "load/input_format.h"
#include "load/input_limits.h"
#include "load/jpeg_work_image.h"
#include "load/png_work_image.h"
#include "load/pnm_work_image.h"
#include "load/webp_work_image.h"

namespace globespin {
namespace {

using ReadFunction = decltype(&globespin_read_work_image);

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The directory of the running executable's real file, or nullopt when it
// cannot be told. Asked of /proc first; without /proc, the path the program
// was started by (AT_EXECFN), resolved through links. Never the current
// directory on its own: a bare name, which tells no directory, gives
// nullopt.
std::optional<std::string> ExecutableDirectory() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string exe;
  if (n > 0 && buf[0] == '/') {
    exe.assign(buf, static_cast<size_t>(n));
  } else {
    const auto* started = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    if (started == nullptr || std::strchr(started, '/') == nullptr ||
        realpath(started, buf) == nullptr) {
      return std::nullopt;
    }
    exe = buf;
  }
  return exe.substr(0, exe.rfind('/'));
}

// The errno value that the dynamic loader's reason `why` (dlerror()) names
// when it ran out of descriptors or memory; 0 for any other reason.
int ErrnoOfDlopenFailure(const char* why) {
  const std::string reason = why ? why : "";
  auto says = [&reason](const char* text) {
    return reason.find(text) != std::string::npos;
  };
  for (const int error : {EMFILE, ENFILE, ENOMEM}) {
    // The loader gives either the error's text or its number.
    if (says(std::strerror(error)) ||
        says(("Error " + std::to_string(error)).c_str())) {
      return error;
    }
  }
  // Failures to map a segment or allocate its own structures.
  for (const char* text :
       {"failed to map", "cannot map", "cannot allocate", "out of memory"}) {
    if (says(text)) return ENOMEM;
  }
  return 0;
}

// The address space that loading the plugin takes: its libraries map about
// 190 MB here. Some of them allocate in their static constructors and
// cannot report a failure there (an exception escaping one ends the
// process), and the image library reports no failure to allocate inside
// its decoders (the image is then merely unreadable); so before the plugin
// is loaded, the space for it and for the decode budget is made sure of.
constexpr size_t kPluginAddressSpace = size_t{224} << 20;

// The general decoder: the plugin beside the executable (the build tree
// puts every binary in one directory) or at the absolute path it is
// installed to, fixed when the program is configured; never one found
// through the current directory. Loaded once; on failure `*status` says
// why: kNoDescriptors or kOutOfMemory when the dynamic loader ran out, else
// kNoDecoder (neither file exists, or the plugin or a library it needs is
// missing or damaged).
ReadFunction GeneralDecoder(LoadStatus* status) {
  // Runs on several threads at once in a batch: one loads the plugin, the
  // others wait for it (and try again after a failure, which may have been
  // for want of memory or descriptors at that moment).
  static std::mutex loading;
  const std::lock_guard<std::mutex> lock(loading);
  static ReadFunction decoder = nullptr;
  if (decoder) return decoder;
  // The image library reads its limits when its codec module loads.
  SetImageLibraryLimit();
  std::vector<std::string> places;
  if (const std::optional<std::string> dir = ExecutableDirectory()) {
    places.push_back(*dir + "/" GLOBESPIN_PLUGIN_NAME);
  }
  places.emplace_back(GLOBESPIN_PLUGIN_INSTALL_PATH);
  *status = LoadStatus::kNoDecoder;
  for (const std::string& path : places) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) *status = StatusOfErrno(errno);
      continue;
    }
    if (!AddressSpaceCanBeHad(kPluginAddressSpace +
                              (MaxDecodeMegabytes() << 20))) {
      *status = LoadStatus::kOutOfMemory;
      return nullptr;
    }
    if (void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
      decoder = reinterpret_cast<ReadFunction>(
          dlsym(lib, "globespin_read_work_image"));
      return decoder;
    }
    // The file is there: it could not be loaded for lack of descriptors or
    // memory (mapping a segment, thread-local storage), or because it, or
    // a library it needs, is missing or damaged.
    const int error = ErrnoOfDlopenFailure(dlerror());
    *status = error != 0 ? StatusOfErrno(error) : LoadStatus::kNoDecoder;
    return nullptr;
  }
  return nullptr;
}

LoadStatus LoadWithGeneralDecoder(int fd, cv::Mat* workImage) {
  LoadStatus failure = LoadStatus::kNoDecoder;
  const ReadFunction read = GeneralDecoder(&failure);
  if (!read) return failure;
  const int status = read(fd, kWorkDivisor, workImage);
  if (status < static_cast<int>(LoadStatus::kOk) ||
      status > static_cast<int>(LoadStatus::kBadMaxDecodeMegabytes)) {
    return LoadStatus::kUnreadable;
  }
  return static_cast<LoadStatus>(status);
}

// What the general decoder holds for the whole image, in bytes a pixel:
// 8-bit samples.
constexpr uint64_t kDecodedBytesPerPixel = 3;

// The checks the declared size of a file for the general decoder must
// pass: the ceiling and the data it needs for TIFF, the decode budget as
// well for the others.
LoadStatus CheckForGeneralDecoder(int fd, InputFormat format,
                                  uint64_t file_bytes) {
  const std::optional<DeclaredSize> size = ReadDeclaredSize(fd);
  if (!size) return LoadStatus::kOk;  // the decoder judges the file
  const LoadStatus status = CheckDeclaredSize(*size, file_bytes);
  if (status != LoadStatus::kOk) return status;
  switch (format) {
    case InputFormat::kPnm:
      return CheckDecodeBudget(size->pixels(), kDecodedBytesPerPixel);
    default:
      return LoadStatus::kOk;
  }
}

}  // namespace

LoadStatus LoadWorkImage(const char* path, cv::Mat* workImage,
                         const RowsNeeded& rows_needed) {
  if (!MaxPixelsSetting()) return LoadStatus::kBadMaxPixels;
  if (!MaxDecodeMegabytesSetting()) return LoadStatus::kBadMaxDecodeMegabytes;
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
  const InputFormat format = SniffInputFormat(fd);
  switch (format) {
    case InputFormat::kJpeg:
      return LoadJpegWorkImage(file.get(), file_bytes, workImage, rows_needed);
    case InputFormat::kPng:
      return LoadPngWorkImage(file.get(), file_bytes, workImage, rows_needed);
    case InputFormat::kWebp:
      return LoadWebpWorkImage(fd, workImage, rows_needed);
    case InputFormat::kBmp:
      if (const std::optional<LoadStatus> status =
              LoadBmpWorkImage(fd, file_bytes, workImage, rows_needed)) {
        return *status;
      }
      return LoadWithGeneralDecoder(fd, workImage);
    case InputFormat::kRadiance:
      return LoadHdrWorkImage(file.get(), file_bytes, workImage, rows_needed);
    case InputFormat::kPnm:
      if (const std::optional<LoadStatus> status =
              LoadPnmWorkImage(fd, file_bytes, workImage, rows_needed)) {
        return *status;
      }
      break;
    case InputFormat::kRefused:
      return LoadStatus::kUnreadable;
    default:
      break;
  }
  const LoadStatus status = CheckForGeneralDecoder(fd, format, file_bytes);
  if (status != LoadStatus::kOk) return status;
  return LoadWithGeneralDecoder(fd, workImage);
}

}  // namespace globespin
