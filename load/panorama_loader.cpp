#include "load/panorama_loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "load/formats/formats.h"
#include "load/input_limits.h"

namespace globespin {
namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

LoadStatus LoadWorkImage(const char* path, cv::Mat* workImage,
                         const RowsNeeded& rows_needed, LoadDetails* details,
                         const LoadOptions& options) {
  LoadDetails ignored;
  LoadDetails& found = details ? *details : ignored;
  if (!MaxPixelsSetting()) return LoadStatus::kBadMaxPixels;
  if (!MaxDecodeMegabytesSetting()) return LoadStatus::kBadMaxDecodeMegabytes;
  const InputLimits limits = LimitsInForce();
  // Without blocking: opening a FIFO with no writer would wait for one.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    found.open_error = errno;
    return StatusOfErrno(errno);
  }
  File stdio(fdopen(fd, "rb"));
  if (!stdio) {
    close(fd);
    return LoadStatus::kOutOfMemory;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    found.open_error = errno;
    return LoadStatus::kUnreadable;
  }
  if (!S_ISREG(st.st_mode)) return LoadStatus::kUnreadable;
  const InputFile file{fd, stdio.get(), static_cast<uint64_t>(st.st_size)};
  const InputFormatRow* format = SniffInputFormat(file);
  if (format == nullptr) return LoadStatus::kUnreadable;
  found.format = format->name;
  if (format->decode == nullptr) return LoadStatus::kUnreadable;
  RowSink sink(file, limits, rows_needed, workImage, options);
  const LoadStatus status =
      CatchDecodeFailures([&] { return format->decode(file, limits, &sink); });
  found.facts = sink.facts();
  found.metadata = sink.metadata();
  found.placement = sink.placement();
  return status;
}

}  // namespace globespin
