#include "app/batch.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <thread>

#include "file/atomic_file.h"
#include "platform/beside.h"
#include "thumbnail/shared_plans.h"

namespace globespin::app {
namespace {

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

// The sizes of the files at `paths`, added up; the GIF kept in memory for
// standard output ("-", when `in_memory` is set) is its bytes.
uint64_t SizesOf(const std::vector<std::string>& paths,
                 const std::vector<uint8_t>* in_memory) {
  uint64_t total = 0;
  for (const std::string& path : paths) {
    if (in_memory && path == kStandardStream) {
      total += in_memory->size();
      continue;
    }
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
      total += static_cast<uint64_t>(st.st_size);
  }
  return total;
}

// The name two outputs are compared by: `path` made absolute against `cwd`
// (the current directory, or empty when it cannot be had) with "." and
// ".." resolved by name.
std::string SameFileName(const std::string& path,
                         const std::filesystem::path& cwd) {
  return (cwd.empty() ? std::filesystem::path(path) : cwd / path)
      .lexically_normal()
      .string();
}

// Reads the list named `list` into `paths`; returns an empty string or the
// line that refuses it.
std::string ReadList(const std::string& list, PathList* paths,
                     ListBudget* budget) {
  const std::string refusal = "globespin: the list " + list;
  const std::string unreadable = "globespin: cannot read the list " + list;
  const bool standard_input = list == "-";
  // A device never ends (/dev/zero) or is no list (a terminal): refused
  // before it is opened, which may have effects of its own. Standard input
  // is read whatever it is.
  struct stat st;
  if (!standard_input && stat(list.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) {
    return refusal + " is a device, not a file (see globespin --help)";
  }
  const int fd =
      standard_input ? STDIN_FILENO : open(list.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unreadable + ": " + std::strerror(errno);
  struct Closer {
    int fd;
    ~Closer() {
      if (fd != STDIN_FILENO) close(fd);
    }
  } closer{fd};
  if (!standard_input && fstat(fd, &st) == 0 && S_ISCHR(st.st_mode)) {
    return refusal + " is a device, not a file (see globespin --help)";
  }
  switch (ReadPathList(fd, paths, budget)) {
    case ListRead::kDone:
      return "";
    case ListRead::kFailed:
      return unreadable + ": " + std::strerror(errno);
    case ListRead::kTooLong:
      break;
  }
  return refusal + " is too long: the lists may hold " +
         std::to_string(kMaxListEntries) + " entries and " +
         std::to_string(kMaxListBytes) + " bytes in all (see globespin --help)";
}

// Whether the input at `path` can write anything: a path no system call
// takes (PATH_MAX bytes or more) is never read. Its outputs are left out of
// the check below, which would otherwise work on its every component.
bool MayWrite(std::string_view path) { return path.size() < PATH_MAX; }

// The line that refuses two inputs of `paths` whose outputs would be one
// file, or an empty string. The outputs' names are compared by a hash
// first, so that the check holds 8 bytes an output; only names whose hash
// is shared are compared whole.
std::string OutputClash(const PathList& paths, const ThumbnailOptions& run) {
  std::error_code error;
  std::filesystem::path cwd = std::filesystem::current_path(error);
  if (error) cwd.clear();
  std::vector<uint64_t> hashes;
  hashes.reserve(paths.size() * run.outputs.count());
  const std::hash<std::string> hash;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (!MayWrite(paths[i])) continue;
    for (const std::string& output : OutputPaths(std::string(paths[i]), run)) {
      hashes.push_back(hash(SameFileName(output, cwd)));
    }
  }
  std::sort(hashes.begin(), hashes.end());
  std::vector<uint64_t> shared;
  for (size_t i = 1; i < hashes.size(); ++i) {
    if (hashes[i] == hashes[i - 1] &&
        (shared.empty() || shared.back() != hashes[i])) {
      shared.push_back(hashes[i]);
    }
  }
  hashes = {};
  if (shared.empty()) return "";
  std::map<std::string, size_t> writer_of;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (!MayWrite(paths[i])) continue;
    const std::string input(paths[i]);
    for (const std::string& output : OutputPaths(input, run)) {
      std::string name = SameFileName(output, cwd);
      if (!std::binary_search(shared.begin(), shared.end(), hash(name))) {
        continue;
      }
      const auto [it, added] = writer_of.emplace(std::move(name), i);
      if (!added) {
        return "globespin: " + std::string(paths[it->second]) + " and " +
               input + " would both write " + output;
      }
    }
  }
  return "";
}

}  // namespace

std::string PrepareBatch(const BatchOptions& options, PathList* paths) {
  for (const std::string& path : options.paths) paths->Add(path);
  const size_t from_input = static_cast<size_t>(
      std::count(options.paths.begin(), options.paths.end(), kStandardStream));
  const bool list_from_input =
      std::find(options.files_from.begin(), options.files_from.end(),
                kStandardStream) != options.files_from.end();
  if (from_input > 0 && list_from_input) {
    return "globespin: standard input cannot be both a panorama and a list";
  }
  ListBudget budget{kMaxListEntries, kMaxListBytes};
  for (const std::string& list : options.files_from) {
    const std::string refusal = ReadList(list, paths, &budget);
    if (!refusal.empty()) return refusal;
  }
  const std::string& output_dir = options.run.output_dir;
  if (!output_dir.empty()) {
    struct stat st;
    if (stat(output_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return "globespin: the output directory " + output_dir +
             " is not a directory";
    }
    const int blocked = file::DirectoryBlocker(output_dir.c_str());
    if (blocked != 0) {
      return "globespin: the output directory " + output_dir +
             " cannot be written: " + std::strerror(blocked);
    }
  }
  const bool gif = options.run.outputs[OutputRow("gif")];
  if (!options.output.empty()) {
    if (paths->size() != 1) {
      return "globespin: -o names the GIF of one panorama, not of " +
             std::to_string(paths->size()) + " (see globespin --help)";
    }
    if (!gif) {
      return "globespin: -o names the GIF, which --format leaves out (see "
             "globespin --help)";
    }
    if (options.output == kStandardStream && isatty(STDOUT_FILENO)) {
      return "globespin: standard output is a terminal: -o - writes the GIF "
             "only to a pipe or a file";
    }
  }
  if (from_input > 1) {
    return "globespin: standard input (-) can be read only once";
  }
  if (from_input == 1) {
    if (isatty(STDIN_FILENO)) {
      return "globespin: standard input is a terminal: a panorama is read "
             "from - only through a pipe or a file";
    }
    const OutputSet beside =
        gif && options.output.empty()
            ? options.run.outputs
            : options.run.outputs & ~OutputSet().set(OutputRow("gif"));
    if (output_dir.empty() && beside.any()) {
      return "globespin: the outputs of standard input (-) need -o FILE or "
             "--output-dir DIR (see globespin --help)";
    }
  }
  return OutputClash(*paths, options.run);
}

bool IsStandardInput(const BatchOptions& options, size_t index) {
  return index < options.paths.size() &&
         options.paths[index] == kStandardStream;
}

size_t RunBatch(const PathList& paths, const BatchOptions& options,
                const std::function<void(size_t index, int frame)>& on_frame,
                const std::function<void(FileResult&)>& on_done) {
  PrepareConcurrentThumbnails();
  SharedPlans plans;
  ThumbnailOptions base = options.run;
  // With a file for every worker, the batch keeps every core busy with
  // files: a run adds no thread. With fewer files (or one), each has the
  // threads of a single run.
  const size_t wanted =
      std::min(static_cast<size_t>(options.jobs), paths.size());
  const bool runs_alone =
      paths.size() <= 1 || paths.size() < static_cast<size_t>(options.jobs);
  if (!runs_alone) base.render_threads = 1;
  base.plans = &plans;
  base.check_outputs_first = true;
  const bool to_output = options.output == kStandardStream;
  std::atomic<size_t> next{0};
  std::atomic<size_t> failed{0};
  auto work = [&] {
    std::optional<ScopedInlineBeside> inline_only;
    if (!runs_alone) inline_only.emplace();
    while (true) {
      const size_t index = next.fetch_add(1);
      if (index >= paths.size()) return;
      const auto start = std::chrono::steady_clock::now();
      FileResult result;
      result.index = index;
      result.path = paths[index];
      try {
        const std::string path(paths[index]);
        if (options.skip_existing && !to_output &&
            !IsStandardInput(options, index) &&
            UpToDate(path, OutputPaths(path, base))) {
          result.skipped = true;
          result.outcome.status = ThumbnailStatus::kDone;
        } else {
          ThumbnailOptions run = base;
          run.on_frame = [&on_frame, index](int frame) {
            on_frame(index, frame);
          };
          if (IsStandardInput(options, index)) run.input_fd = STDIN_FILENO;
          if (to_output) run.gif_bytes = &result.gif_bytes;
          result.outcome = MakeThumbnail(path, run);
          result.bytes = SizesOf(result.outcome.written,
                                 to_output ? &result.gif_bytes : nullptr);
        }
      } catch (const std::bad_alloc&) {
        result.skipped = false;
        result.outcome.status = ThumbnailStatus::kOutOfMemory;
      }
      result.milliseconds = std::chrono::duration<double, std::milli>(
                                std::chrono::steady_clock::now() - start)
                                .count();
      on_done(result);
      if (result.outcome.status != ThumbnailStatus::kDone) ++failed;
    }
  };
  std::vector<std::thread> workers;
  // One worker is the calling thread itself.
  workers.reserve(wanted);
  for (size_t i = 0; i < wanted && wanted > 1; ++i) {
    try {
      workers.emplace_back(work);
    } catch (const std::exception&) {
      break;  // the batch runs on the threads it has
    }
  }
  if (workers.empty()) work();
  for (std::thread& worker : workers) worker.join();
  return failed.load();
}

}  // namespace globespin::app
