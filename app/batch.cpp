#include "app/batch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <system_error>
#include <thread>

#include "platform/beside.h"
#include "thumbnail/shared_plans.h"

namespace globespin::app {
namespace {

// Appends the NUL-separated paths read from `fd` to `paths`.
bool ReadPathList(int fd, std::vector<std::string>* paths) {
  std::string entry;
  char buffer[65536];
  while (true) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] != '\0') {
        entry += buffer[i];
      } else if (!entry.empty()) {
        paths->push_back(std::move(entry));
        entry.clear();
      }
    }
  }
  if (!entry.empty()) paths->push_back(std::move(entry));
  return true;
}

// Whether every one of `outputs` is a regular file (not a link to one,
// which the run would replace) modified after `input`.
bool UpToDate(const std::string& input,
              const std::vector<std::string>& outputs) {
  struct stat in;
  if (stat(input.c_str(), &in) != 0) return false;
  for (const std::string& output : outputs) {
    struct stat out;
    if (lstat(output.c_str(), &out) != 0 || !S_ISREG(out.st_mode)) {
      return false;
    }
    const bool newer = out.st_mtim.tv_sec > in.st_mtim.tv_sec ||
                       (out.st_mtim.tv_sec == in.st_mtim.tv_sec &&
                        out.st_mtim.tv_nsec > in.st_mtim.tv_nsec);
    if (!newer) return false;
  }
  return true;
}

uint64_t SizesOf(const std::vector<std::string>& paths) {
  uint64_t total = 0;
  for (const std::string& path : paths) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
      total += static_cast<uint64_t>(st.st_size);
  }
  return total;
}

std::string SameFileName(const std::string& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return (error ? std::filesystem::path(path) : absolute)
      .lexically_normal()
      .string();
}

}  // namespace

std::string PrepareBatch(const BatchOptions& options,
                         std::vector<std::string>* paths) {
  *paths = options.paths;
  for (const std::string& list : options.files_from) {
    const bool standard_input = list == "-";
    const int fd = standard_input ? STDIN_FILENO
                                  : open(list.c_str(), O_RDONLY | O_CLOEXEC);
    const bool read = fd >= 0 && ReadPathList(fd, paths);
    const int error = errno;
    if (fd >= 0 && !standard_input) close(fd);
    if (!read) {
      return "globespin: cannot read the list " + list + ": " +
             std::strerror(error);
    }
  }
  const std::string& output_dir = options.run.output_dir;
  if (!output_dir.empty()) {
    struct stat st;
    if (stat(output_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return "globespin: the output directory " + output_dir +
             " is not a directory";
    }
  }
  std::map<std::string, size_t> writer_of;
  for (size_t i = 0; i < paths->size(); ++i) {
    for (const std::string& output : OutputPaths((*paths)[i], options.run)) {
      const auto [it, added] = writer_of.emplace(SameFileName(output), i);
      if (!added) {
        return "globespin: " + (*paths)[it->second] + " and " + (*paths)[i] +
               " would both write " + output;
      }
    }
  }
  return "";
}

size_t RunBatch(const std::vector<std::string>& paths,
                const BatchOptions& options,
                const std::function<void(size_t index, int frame)>& on_frame,
                const std::function<void(const FileResult&)>& on_done) {
  PrepareConcurrentThumbnails();
  SharedPlans plans;
  ThumbnailOptions base = options.run;
  // The batch keeps every core busy with files: a run adds no thread.
  base.render_threads = 1;
  base.plans = &plans;
  std::atomic<size_t> next{0};
  std::atomic<size_t> failed{0};
  auto work = [&] {
    const ScopedInlineBeside inline_only;
    while (true) {
      const size_t index = next.fetch_add(1);
      if (index >= paths.size()) return;
      const auto start = std::chrono::steady_clock::now();
      FileResult result;
      result.index = index;
      result.path = &paths[index];
      if (options.skip_existing &&
          UpToDate(paths[index], OutputPaths(paths[index], base))) {
        result.skipped = true;
        result.outcome.status = ThumbnailStatus::kDone;
      } else {
        ThumbnailOptions run = base;
        run.on_frame = [&on_frame, index](int frame) {
          on_frame(index, frame);
        };
        result.outcome = MakeThumbnail(paths[index], run);
        result.bytes = SizesOf(result.outcome.written);
        if (result.outcome.status != ThumbnailStatus::kDone) ++failed;
      }
      result.milliseconds = std::chrono::duration<double, std::milli>(
                                std::chrono::steady_clock::now() - start)
                                .count();
      on_done(result);
    }
  };
  std::vector<std::thread> workers;
  const size_t wanted =
      std::min(static_cast<size_t>(options.jobs), paths.size());
  for (size_t i = 0; i < wanted; ++i) {
    try {
      workers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // the batch runs on the threads it has
    }
  }
  if (workers.empty()) work();
  for (std::thread& worker : workers) worker.join();
  return failed.load();
}

}  // namespace globespin::app
