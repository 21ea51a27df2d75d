// A batch run and reported: each file's line or JSON record as it ends,
// the frame lines with --verbose, the progress line on a terminal, and the
// closing count; with -o -, the GIF on standard output and the lines on
// standard error. The driver (app/main.cpp) calls it for every run that is
// not the single one.
#ifndef GLOBESPIN_APP_BATCH_REPORT_H_
#define GLOBESPIN_APP_BATCH_REPORT_H_

#include "app/command_line.h"

namespace globespin::app {

// The banner the single run and a verbose batch print first.
inline constexpr char kBanner[] =
    "<<< globespin  version 0.1  by the globespin authors >>>\n";

// Prepares and runs the batch `options` describe, printing as they say.
// Returns the exit status: 2 when the batch is refused before any file runs
// (its line on standard error), else 0 when every file succeeded and 1 when
// any failed. Throws std::bad_alloc when memory runs out outside the runs.
int RunAndReportBatch(const BatchOptions& options);

}  // namespace globespin::app

#endif  // GLOBESPIN_APP_BATCH_REPORT_H_
