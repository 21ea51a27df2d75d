// globespin: writes an animated globe thumbnail beside a 360-degree panorama.
//
// The driver: banner, arguments (app/command_line.h), one call for the run
// (thumbnail/thumbnail.h), its progress lines, and the closing line with the
// exit status; or, with options, a batch (app/batch.h) with a line or a JSON
// record for each file. This is the only place that prints; every line goes
// to standard output but the one that refuses a bad command line (standard
// error); app/outcome.h gives each outcome its line, its code and its exit
// status. Running out of memory outside a run (reading the command line,
// setting up a batch) ends with the out-of-memory line, status 1.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "animation/parameters.h"
#include "app/batch.h"
#include "app/command_line.h"
#include "app/outcome.h"
#include "app/progress.h"
#include "file/atomic_file.h"
#include "platform/process_heap.h"
#include "thumbnail/thumbnail.h"

namespace {

using globespin::kFrameCount;
namespace app = globespin::app;

constexpr char kUsageLine[] = "Usage: globespin filename\n";
constexpr char kBanner[] =
    "<<< globespin  version 0.1  by the globespin authors >>>\n";
constexpr char kVersionLine[] = "globespin 0.1\n";

// Makes sure descriptors 0, 1 and 2 are open, so that no file the run opens
// takes their place; returns whether standard output was open.
bool OpenStandardDescriptors() {
  bool output_open = true;
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    if (fd == 1) output_open = false;
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
  return output_open;
}

// Writes `bytes` whole to standard output; returns 0, or the errno value of
// the write that failed.
int WriteToStandardOutput(const std::vector<uint8_t>& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n =
        write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

// "N file(s): G generated, S skipped, F failed."
std::string Summary(size_t files, size_t skipped, size_t failed) {
  return std::to_string(files) + (files == 1 ? " file: " : " files: ") +
         std::to_string(files - skipped - failed) + " generated, " +
         std::to_string(skipped) + " skipped, " + std::to_string(failed) +
         " failed.\n";
}

// Runs a batch, printing as its options say; returns the exit status.
int RunBatch(const app::BatchOptions& options) {
  app::PathList paths;
  const std::string refusal = app::PrepareBatch(options, &paths);
  if (!refusal.empty()) {
    std::fprintf(stderr, "%s\n", refusal.c_str());
    return 2;
  }
  // The lines go to standard error when standard output carries the GIF.
  const bool gif_out = options.output == app::kStandardStream;
  FILE* const out = gif_out ? stderr : stdout;
  const bool text = !options.json;
  const bool frames = text && options.verbose;
  if (frames) std::fputs(kBanner, out);
  app::ProgressLine progress(
      paths.size(),
      text && !options.quiet && isatty(STDERR_FILENO) ? stderr : nullptr);
  std::mutex printing;
  size_t skipped = 0;
  size_t unreported = 0;  // succeeded, but their lines could not be made
  auto on_frame = [&](size_t index, int frame) {
    if (!frames && !progress.shown()) return;
    const std::lock_guard<std::mutex> lock(printing);
    if (frames) {
      progress.Clear();
      std::fprintf(out, "%s: %d/%d done.\n", paths[index].data(), frame + 1,
                   kFrameCount);
      std::fflush(out);
      progress.Draw();
    } else {
      progress.DrawIfDue();
    }
  };
  auto on_done = [&](app::FileResult& result) {
    const std::lock_guard<std::mutex> lock(printing);
    globespin::ThumbnailOutcome& outcome = result.outcome;
    const bool done = outcome.status == globespin::ThumbnailStatus::kDone;
    if (gif_out && done && !result.skipped) {
      const int error = WriteToStandardOutput(result.gif_bytes);
      if (error != 0) {
        outcome.status = globespin::ThumbnailStatus::kOutputError;
        outcome.failed_output =
            &globespin::kOutputFormats[globespin::OutputRow("gif")];
        outcome.write_error = error;
        outcome.written.clear();
      }
    }
    const bool failed = outcome.status != globespin::ThumbnailStatus::kDone;
    progress.Clear();
    if (options.json || !options.quiet || failed) {
      if (app::WriteFileLine(result, options.json, out)) {
        skipped += result.skipped;
      } else if (!failed) {
        ++unreported;
      }
    } else {
      skipped += result.skipped;
    }
    std::fflush(out);
    progress.FileEnded(failed);
    progress.Draw();
  };
  progress.Draw();
  const size_t failed =
      app::RunBatch(paths, options, on_frame, on_done) + unreported;
  progress.Clear();
  if (text) std::fputs(Summary(paths.size(), skipped, failed).c_str(), out);
  return failed == 0 ? 0 : 1;
}

// Runs what the command line asks for; returns the exit status. Sets
// `*json` once a batch with --json is asked for.
int Run(int argc, char** argv, bool* json) {
  using Kind = app::CommandLine::Kind;
  const app::CommandLine command = app::ParseCommandLine(argc, argv);
  *json = command.kind == Kind::kBatch && command.batch.json;
  if (command.kind == Kind::kError) {
    std::fprintf(stderr, "%s\n", command.error.c_str());
    return 2;
  } else if (command.kind == Kind::kHelp) {
    std::fputs(app::HelpText().c_str(), stdout);
  } else if (command.kind == Kind::kVersion) {
    std::printf(kVersionLine);
  } else if (command.kind == Kind::kBatch) {
    return RunBatch(command.batch);
  } else if (command.kind == Kind::kUsage) {
    std::printf(kBanner);
    std::printf(kUsageLine);
  } else {
    std::printf(kBanner);
    globespin::ThumbnailOptions options;
    options.on_frame = [](int frame) {
      std::printf("%d/%d done.\n", frame + 1, kFrameCount);
      std::fflush(stdout);
    };
    const globespin::ThumbnailOutcome outcome =
        globespin::MakeThumbnail(command.single_path, options);
    const std::string line = app::ClosingLine(outcome);
    std::fwrite(line.data(), 1, line.size(), stdout);
    return app::ExitStatus(outcome);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool output_open = OpenStandardDescriptors();
  // A reader that went away shows as a failed write, not as a signal that
  // would end the run before the thumbnail is written.
  std::signal(SIGPIPE, SIG_IGN);
  globespin::PrepareProcessHeap();
  globespin::file::RemoveTemporaryFileOnSignals();
  bool json = false;
  int status;
  try {
    status = Run(argc, argv, &json);
  } catch (const std::bad_alloc&) {
    app::WriteOutOfMemoryLine({}, json, stdout);
    status = 1;
  }
  if (status == 2) return status;
  // Lines that could not be written fail the run; a thumbnail already
  // written stays.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) || !output_open) {
    return 1;
  }
  return status;
}
