/*
 * Opens an image from a path or an already open descriptor and hands it to the decoder its format
 * selects. Both entry points check the configured limits, then end in LoadOpenFile, which wants an
 * owned descriptor on a regular file positioned at its start. An input that is not a regular file
 * is first copied into a memory file, so the decoders meet the same kind of input either way. What
 * is learned goes into the caller's LoadDetails step by step, so a refused load still reports what
 * was found before the refusal.
 */
#include "load/panorama_loader.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <utility>

#include "load/formats/formats.h"
#include "load/input_limits.h"
#include "platform/descriptor.h"

namespace globespin {
namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Decodes the file open at `fd`, which it takes (closed at the end, even on
// failure), under `limits`.
LoadStatus LoadOpenFile(Descriptor& fd, const InputLimits& limits,
                        cv::Mat* workImage, const RowsNeeded& rows_needed,
                        const LoadOptions& options, LoadDetails& found) {
  // Until fdopen succeeds the descriptor still belongs to `fd`, so the early return leaves closing
  // to it.
  File stdio(fdopen(fd.get(), "rb"));
  if (!stdio) return LoadStatus::kOutOfMemory;
  // The stream now owns the descriptor and fclose will close it; without the release it would be
  // closed twice.
  const int file_fd = fd.release();
  struct stat st;
  if (fstat(file_fd, &st) != 0) {
    found.open_error = errno;
    return LoadStatus::kUnreadable;
  }
  // Recorded before the regular-file check, so that a refused directory or FIFO still has its type
  // reported.
  found.file_type = static_cast<unsigned>(st.st_mode & S_IFMT);
  found.file_bytes = static_cast<uint64_t>(std::max<off_t>(st.st_size, 0));
  if (!S_ISREG(st.st_mode)) return LoadStatus::kUnreadable;
  const InputFile file{file_fd, stdio.get(), found.file_bytes};
  const InputFormatRow* format = SniffInputFormat(file);
  if (format == nullptr) return LoadStatus::kUnreadable;
  found.format = format->name;
  found.format_refused = format->decode == nullptr;
  if (found.format_refused) return LoadStatus::kUnreadable;
  RowSink sink(file, limits, rows_needed, workImage, options);
  const LoadStatus status =
      CatchDecodeFailures([&] { return format->decode(file, limits, &sink); });
  // Copied whatever the status, so that a decode refused or stopped midway still reports what the
  // sink had gathered.
  found.facts = sink.facts();
  found.metadata = sink.metadata();
  found.placement = sink.placement();
  return status;
}

// Whether both limits are well formed; sets `*status` to the refusal if not.
bool LimitsAreSet(LoadStatus* status) {
  // The pixel limit is tested first, so when both settings are malformed the status is
  // kBadMaxPixels.
  if (!MaxPixelsSetting()) {
    *status = LoadStatus::kBadMaxPixels;
  } else if (!MaxDecodeMegabytesSetting()) {
    *status = LoadStatus::kBadMaxDecodeMegabytes;
  } else {
    return true;
  }
  return false;
}

// Reads `fd` to its end into a new file in memory, at most `max_bytes`;
// returns that file's descriptor, or -1 with `*status` (and, for a failed
// read, `*error`) saying why.
int ReadIntoMemory(int fd, uint64_t max_bytes, LoadStatus* status, int* error) {
  Descriptor memory(memfd_create("globespin-input", MFD_CLOEXEC));
  if (memory.get() < 0) {
    *status = StatusOfErrno(errno);
    // The input is not at fault when the memory file cannot be made, so kUnreadable would mislead
    // here.
    if (*status == LoadStatus::kUnreadable) *status = LoadStatus::kOutOfMemory;
    return -1;
  }
  char buffer[1 << 16];
  uint64_t total = 0;
  while (true) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The caller's descriptor may be non-blocking: wait without a timeout until there is
      // something to read. The result of poll is not needed, as the next read tells the outcome.
      pollfd wait{fd, POLLIN, 0};
      poll(&wait, 1, -1);
      continue;
    }
    if (got < 0) {
      *error = errno;
      *status = StatusOfErrno(errno);
      return -1;
    }
    if (got == 0) break;
    total += static_cast<uint64_t>(got);
    // Checked before writing, so the memory file never exceeds the limit. With a limit of 100000,
    // reads of 65536 and 34464 bytes pass, and one byte more is refused.
    if (total > max_bytes) {
      *status = LoadStatus::kOverBudget;
      return -1;
    }
    // write may take fewer bytes than asked, so the rest is offered again from `done`.
    for (ssize_t done = 0; done < got;) {
      const ssize_t put =
          write(memory.get(), buffer + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        *status = LoadStatus::kOutOfMemory;
        return -1;
      }
      done += put;
    }
  }
  // The writes left the offset at the end, where a decoder would find nothing to read.
  if (lseek(memory.get(), 0, SEEK_SET) != 0) {
    *status = LoadStatus::kOutOfMemory;
    return -1;
  }
  // Ownership passes to the caller; on the earlier returns `memory` still holds the descriptor.
  return memory.release();
}

}  // namespace

LoadStatus LoadWorkImage(const char* path, cv::Mat* workImage,
                         const RowsNeeded& rows_needed, LoadDetails* details,
                         const LoadOptions& options) {
  LoadDetails ignored;
  // Lets the code below record its findings without testing `details` for null each time.
  LoadDetails& found = details ? *details : ignored;
  LoadStatus refused;
  if (!LimitsAreSet(&refused)) return refused;
  // Without blocking: opening a FIFO with no writer would wait for one.
  Descriptor fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    found.open_error = errno;
    return StatusOfErrno(errno);
  }
  return LoadOpenFile(fd, LimitsInForce(), workImage, rows_needed, options,
                      found);
}

LoadStatus LoadWorkImageFromDescriptor(int fd, cv::Mat* workImage,
                                       const RowsNeeded& rows_needed,
                                       LoadDetails* details,
                                       const LoadOptions& options) {
  LoadDetails ignored;
  LoadDetails& found = details ? *details : ignored;
  LoadStatus refused;
  if (!LimitsAreSet(&refused)) return refused;
  InputLimits limits = LimitsInForce();
  struct stat st;
  if (fstat(fd, &st) != 0) {
    found.open_error = errno;
    return StatusOfErrno(errno);
  }
  if (S_ISREG(st.st_mode)) {
    // The decoders read from the start, through a stream of their own.
    Descriptor own(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (own.get() < 0 || lseek(own.get(), 0, SEEK_SET) != 0) {
      found.open_error = errno;
      return StatusOfErrno(errno);
    }
    return LoadOpenFile(own, limits, workImage, rows_needed, options, found);
  }
  LoadStatus status = LoadStatus::kOk;
  Descriptor memory(
      ReadIntoMemory(fd, limits.max_decode_bytes, &status, &found.open_error));
  if (memory.get() < 0) return status;
  if (fstat(memory.get(), &st) != 0) return StatusOfErrno(errno);
  // Cannot wrap below zero, since ReadIntoMemory stopped at this same limit. With a budget of 1000
  // MB, an input of 300 MB leaves 700 MB for decoding.
  limits.max_decode_bytes -= static_cast<uint64_t>(st.st_size);
  return LoadOpenFile(memory, limits, workImage, rows_needed, options, found);
}

}  // namespace globespin
