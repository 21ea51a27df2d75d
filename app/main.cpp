// globespin: writes an animated globe thumbnail beside a 360-degree panorama.
//
// The driver: banner, arguments (app/command_line.h), one call for the run
// (thumbnail/thumbnail.h), its progress lines, and the closing line with the
// exit status; or a batch (app/batch_report.h) with a line or a JSON record
// for each file. This is the only place that prints; every line goes
// to standard output but the one that refuses a bad command line (standard
// error); app/outcome.h gives each outcome its line, its code and its exit
// status. Running out of memory outside a run (reading the command line,
// setting up a batch) ends with the out-of-memory line, status 1.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <new>
#include <string>

#include "animation/parameters.h"
#include "app/batch_report.h"
#include "app/command_line.h"
#include "app/outcome.h"
#include "file/atomic_file.h"
#include "platform/process_heap.h"
#include "thumbnail/thumbnail.h"

namespace {

using globespin::kFrameCount;
namespace app = globespin::app;

constexpr char kUsageLine[] = "Usage: globespin filename\n";
constexpr char kVersionLine[] = "globespin 0.1\n";
using app::kBanner;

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
    return app::RunAndReportBatch(command.batch);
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
