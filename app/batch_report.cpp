/*
 * Turns the callbacks of RunBatch into printed output and an exit status. PrepareBatch fills the
 * path list first, and a refusal ends the run there. Worker threads then call the two lambdas,
 * which share one mutex over the output stream, the progress line and the counters. Each takes the
 * progress line down before it prints and draws it again afterwards, so that the two do not mix on
 * a terminal.
 */
#include "app/batch_report.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "animation/parameters.h"
#include "app/batch.h"
#include "app/outcome.h"
#include "app/progress.h"
#include "thumbnail/thumbnail.h"

namespace globespin::app {
namespace {

// Writes `bytes` whole to standard output; returns 0, or the errno value of
// the write that failed.
int WriteToStandardOutput(const std::vector<uint8_t>& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n =
        write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    // A write cut short by a signal is tried again, and one that returns 0 ends as EIO, since
    // retrying it could loop forever.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

// "N file(s): G generated, S skipped, F failed."
std::string Summary(size_t files, size_t skipped, size_t failed) {
  // Generated is what remains: 5 files with 1 skipped and 1 failed give 3. A file counted as both
  // would be subtracted twice, and the unsigned result could wrap.
  return std::to_string(files) + (files == 1 ? " file: " : " files: ") +
         std::to_string(files - skipped - failed) + " generated, " +
         std::to_string(skipped) + " skipped, " + std::to_string(failed) +
         " failed.\n";
}

}  // namespace

int RunAndReportBatch(const BatchOptions& options) {
  PathList paths;
  const std::string refusal = PrepareBatch(options, &paths);
  if (!refusal.empty()) {
    std::fprintf(stderr, "%s\n", refusal.c_str());
    return 2;
  }
  // The lines go to standard error when standard output carries the GIF.
  const bool gif_out = options.output == kStandardStream;
  FILE* const out = gif_out ? stderr : stdout;
  const bool text = !options.json;
  const bool frames = text && options.verbose;
  if (frames) std::fputs(kBanner, out);
  ProgressLine progress(
      paths.size(),
      text && !options.quiet && isatty(STDERR_FILENO) ? stderr : nullptr);
  std::mutex printing;
  size_t skipped = 0;
  size_t unreported = 0;  // succeeded, but their lines could not be made
  auto on_frame = [&](size_t index, int frame) {
    // Tested before the lock, so that workers with nothing to print do not wait for each other.
    if (!frames && !progress.shown()) return;
    const std::lock_guard<std::mutex> lock(printing);
    if (frames) {
      progress.Clear();
      // %s reads up to a NUL, so this relies on one following each path in the list. Frames count
      // from 0: frame 0 prints as 1/60.
      std::fprintf(out, "%s: %d/%d done.\n", paths[index].data(), frame + 1,
                   kFrameCount);
      std::fflush(out);
      progress.Draw();
    } else {
      progress.DrawIfDue();
    }
  };
  auto on_done = [&](FileResult& result) {
    const std::lock_guard<std::mutex> lock(printing);
    ThumbnailOutcome& outcome = result.outcome;
    const bool done = outcome.status == ThumbnailStatus::kDone;
    if (gif_out && done && !result.skipped) {
      const int error = WriteToStandardOutput(result.gif_bytes);
      if (error != 0) {
        // RunBatch reads the status after this callback returns, so the change makes it count the
        // file as failed.
        outcome.status = ThumbnailStatus::kOutputError;
        outcome.failed_output = &kOutputFormats[OutputRow("gif")];
        outcome.write_error = error;
        outcome.written.clear();
      }
    }
    const bool failed = outcome.status != ThumbnailStatus::kDone;
    progress.Clear();
    if (options.json || !options.quiet || failed) {
      if (WriteFileLine(result, options.json, out)) {
        skipped += result.skipped;
      } else if (!failed) {
        // RunBatch already counts a file that failed, so only a success is added here.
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
      RunBatch(paths, options, on_frame, on_done) + unreported;
  // The workers have been joined by now, so the progress line and the counters are used without
  // the lock.
  progress.Clear();
  if (text) std::fputs(Summary(paths.size(), skipped, failed).c_str(), out);
  return failed == 0 ? 0 : 1;
}

}  // namespace globespin::app
