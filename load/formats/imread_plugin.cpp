#include "load/formats/imread_plugin.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <new>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <system_error>

namespace {

// Points standard error at /dev/null while any object lives: the image
// library and its codecs report damaged files there, and the program's only
// channel is standard output. Decodes run on several threads of a batch at
// once; the first to start silences, the last to finish restores.
class SilencedStderr {
 public:
  SilencedStderr() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (users_++ > 0) return;
    saved_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, STDERR_FILENO);
      close(null);
    }
  }
  ~SilencedStderr() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (--users_ > 0 || saved_ < 0) return;
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }
  SilencedStderr(const SilencedStderr&) = delete;
  SilencedStderr& operator=(const SilencedStderr&) = delete;

 private:
  static inline std::mutex mutex_;
  static inline int users_ = 0;
  static inline int saved_ = -1;
};

using globespin::LoadStatus;

LoadStatus StatusOf(const cv::Exception& e) {
  if (e.code == cv::Error::StsNoMem) return LoadStatus::kOutOfMemory;
  // The library's check of a header's size against its limit.
  if (e.func.find("validateInputImageSize") != std::string::npos) {
    return LoadStatus::kTooLarge;
  }
  return LoadStatus::kLibraryError;
}

LoadStatus ReadImage(int fd, cv::Mat* image) {
  try {
    // The library's own threads are not needed (the decoders run on one
    // thread anyway) and could not always be started.
    cv::setNumThreads(0);
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    const std::string name = "/proc/self/fd/" + std::to_string(fd);
    SilencedStderr quiet;
    // The decoders open the file again through its name, and say nothing
    // when they cannot: whether a descriptor is to be had for that is
    // known only here.
    const int probe = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (probe < 0) return globespin::StatusOfErrno(errno);
    close(probe);
    try {
      *image =
          cv::imread(name, cv::IMREAD_ANYCOLOR | cv::IMREAD_IGNORE_ORIENTATION);
    } catch (const cv::Exception& e) {
      const LoadStatus status = StatusOf(e);
      return status == LoadStatus::kLibraryError ? LoadStatus::kUnreadable
                                                 : status;
    }
    return image->empty() ? LoadStatus::kUnreadable : LoadStatus::kOk;
  } catch (const cv::Exception& e) {
    return StatusOf(e);
  } catch (const std::bad_alloc&) {
    return LoadStatus::kOutOfMemory;
  } catch (const std::system_error&) {  // a thread could not be started
    return LoadStatus::kOutOfMemory;
  } catch (...) {
    return LoadStatus::kLibraryError;
  }
}

}  // namespace

extern "C" int globespin_read_image(int fd, cv::Mat* image) noexcept {
  return static_cast<int>(ReadImage(fd, image));
}
