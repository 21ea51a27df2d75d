// A batch: many panoramas in one process, on a pool of worker threads.
//
// PrepareBatch gathers the paths (the arguments, then each --files-from
// list) and checks, before any file is run, what would make the whole
// batch wrong: a list that cannot be read, an output directory that is not
// one or cannot be written, two inputs that would write the same output,
// standard streams that cannot serve. RunBatch then runs MakeThumbnail
// (thumbnail/thumbnail.h) on each path, `jobs` at a time, each run checking
// its outputs' directories before it opens its input. Each worker takes
// the next path in order. With at least as many files as jobs, its run
// renders on one thread and keeps its side work on that thread
// (platform/beside.h), so the batch uses `jobs` threads in all; with fewer
// (or only one), each run has the threads of a single run. Either way each
// file's outputs are the bytes a single run writes. The runs share the frame
// renderer's plans (thumbnail/shared_plans.h): a plan is built once for each
// working size, as long as it stays among the few kept. A file that fails does
// not stop the others. Nothing here prints: each file's frames and its end are
// reported through callbacks.
#ifndef GLOBESPIN_APP_BATCH_H_
#define GLOBESPIN_APP_BATCH_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_line.h"
#include "app/path_list.h"
#include "thumbnail/thumbnail.h"

namespace globespin::app {

// What the --files-from lists of one batch may hold in all: entries (paths,
// and the empty entries between two NULs), and bytes.
inline constexpr uint64_t kMaxListEntries = 10'000'000;
inline constexpr uint64_t kMaxListBytes = uint64_t{1} << 30;

// The paths of the batch, in order: the arguments, then the paths of each
// --files-from list (NUL-separated; "-" is standard input, read whatever it
// is; empty entries are skipped). Returns an empty string, or the one line
// that refuses the batch: a list that cannot be read, a list that is a
// character device (named: /dev/zero, a terminal), lists past kMaxListEntries
// or kMaxListBytes (refused as soon as a read takes them past it), an
// output directory that is not a directory, or two inputs whose outputs
// would be the same file (compared as absolute paths with "." and ".."
// resolved by name, so two names of one file through links are not
// caught). Standard input ("-" among the arguments; an entry of a list is
// always a file's path) is refused when it is a terminal, when it is also a
// list, when it is given twice, and when an output of it would be written
// beside it (the GIF needs -o, the others --output-dir). -o is refused
// unless the batch has one input and writes the GIF, and -o - when
// standard output is a terminal. Throws std::bad_alloc when out of memory.
std::string PrepareBatch(const BatchOptions& options, PathList* paths);

// Whether the file at `index` of the batch's paths is standard input.
bool IsStandardInput(const BatchOptions& options, size_t index);

struct FileResult {
  size_t index = 0;  // in the batch's paths
  std::string_view path;
  bool skipped = false;  // --skip-existing found its outputs up to date
  ThumbnailOutcome outcome;
  uint64_t bytes = 0;       // the sizes of the outputs written, added up
  double milliseconds = 0;  // from taking the file to its end
  // With -o -, the GIF, whole, for the caller to write to standard output.
  std::vector<uint8_t> gif_bytes;
};

// Runs the batch. `on_frame(index, frame)` is called as each frame of the
// file at `index` is ready and `on_done` as each file ends, from the worker
// threads (at most one call at a time from each; the callee serialises
// what it shares, and neither may throw); `on_done` may change the result
// (a failure to deliver the GIF). Returns the number of files that
// failed (skipped files succeed); a file whose run, or whose bookkeeping,
// runs out of memory ends with kOutOfMemory. Where fewer threads than
// `jobs` can be started, the batch runs on those it has (the calling
// thread when none). Throws std::bad_alloc when out of memory before any
// file is run.
size_t RunBatch(const PathList& paths, const BatchOptions& options,
                const std::function<void(size_t index, int frame)>& on_frame,
                const std::function<void(FileResult&)>& on_done);

}  // namespace globespin::app

#endif  // GLOBESPIN_APP_BATCH_H_
