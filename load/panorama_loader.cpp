#include "load/panorama_loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "load/formats/bmp.h"
#include "load/formats/hdr.h"
#include "load/formats/imread_plugin.h"
#include "load/formats/jpeg.h"
#include "load/formats/png.h"
#include "load/formats/pnm.h"
#include "load/formats/tiff.h"
#include "load/formats/webp.h"
#include "load/input_format.h"
#include "load/input_limits.h"
#include "load/plugin_loader.h"

namespace globespin {
namespace {

using ReadFunction = decltype(&globespin_read_work_image);

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The general decoder. Its libraries map about 190 MB here, and the image
// library reports no failure to allocate inside its decoders (the image is
// then merely unreadable). The image library reads its limits when its
// codec module loads.
Plugin general_decoder{GLOBESPIN_PLUGIN_NAME, GLOBESPIN_PLUGIN_INSTALL_PATH,
                       "globespin_read_work_image", size_t{224} << 20,
                       SetImageLibraryLimit};

LoadStatus LoadWithGeneralDecoder(int fd, cv::Mat* workImage) {
  LoadStatus failure = LoadStatus::kNoDecoder;
  const auto read =
      reinterpret_cast<ReadFunction>(PluginEntry(&general_decoder, &failure));
  if (!read) return failure;
  const int status = read(fd, kWorkDivisor, workImage);
  if (status < static_cast<int>(LoadStatus::kOk) ||
      status > static_cast<int>(LoadStatus::kBadMaxDecodeMegabytes)) {
    return LoadStatus::kUnreadable;
  }
  // The library's own reading of the header found more pixels than its
  // limit, which is the decode budget's where that is below the ceiling.
  if (status == static_cast<int>(LoadStatus::kTooLarge) &&
      ImageLibraryPixelLimit() < MaxPixels()) {
    return LoadStatus::kOverBudget;
  }
  return static_cast<LoadStatus>(status);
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
    case InputFormat::kTiff:
      if (const std::optional<LoadStatus> status =
              LoadTiffWorkImage(fd, file_bytes, workImage, rows_needed)) {
        return *status;
      }
      // Judged from libtiff's reading of its header.
      return LoadWithGeneralDecoder(fd, workImage);
    case InputFormat::kBmp:
      if (const std::optional<LoadStatus> status =
              LoadBmpWorkImage(fd, file_bytes, workImage, rows_needed)) {
        return *status;
      }
      // Judged from this reader's header.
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
  // PAM: judged from the image library's own reading of its header.
  return LoadWithGeneralDecoder(fd, workImage);
}

}  // namespace globespin
