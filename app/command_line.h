// The program's command line: which kind of run it asks for, and the
// options of a batch.
//
// Without options the program is the one-file tool it has always been: one
// argument is the panorama's path (whatever it looks like, except exactly
// --help or --version), and none or several without an option print the
// usage line. An option (an argument beginning with '-', other than '-'
// itself, before a "--") makes it a batch of any number of files, parsed
// GNU style with getopt_long (options and paths in any order, "--" ends the
// options). The output formats are the rows of thumbnail/output_formats.h:
// --format takes the names of those without an option of their own, and
// each of the others is an option of its name.
#ifndef GLOBESPIN_APP_COMMAND_LINE_H_
#define GLOBESPIN_APP_COMMAND_LINE_H_

#include <string>
#include <vector>

#include "thumbnail/thumbnail.h"

namespace globespin::app {

struct BatchOptions {
  int jobs = 1;  // worker threads; the parser sets the number of cores
  bool quiet = false;
  bool json = false;
  bool skip_existing = false;
  // What each file's run writes, and where: the command line sets
  // `outputs` (--format and the options of the output formats' own) and
  // `output_dir`; the batch sets the rest for each run (app/batch.h).
  ThumbnailOptions run;
  std::vector<std::string> files_from;  // lists of NUL-separated paths
  std::vector<std::string> paths;       // given as arguments
};

struct CommandLine {
  enum class Kind {
    kUsage,    // the usage line, status 0
    kSingle,   // one file, as ever: `single_path`
    kHelp,     // --help
    kVersion,  // --version
    kBatch,    // `batch`
    kError,    // a bad command line: `error` says why, status 2
  };
  Kind kind = Kind::kUsage;
  std::string single_path;
  BatchOptions batch;
  std::string error;  // one line, without its newline
};

// Reads the command line (argv is only read, though getopt_long may permute
// its pointers). Touches no file: the lists, the output directory and the
// paths are checked when the batch is prepared (app/batch.h). Throws
// std::bad_alloc when out of memory.
CommandLine ParseCommandLine(int argc, char** argv);

// The text --help prints.
const char* HelpText();

}  // namespace globespin::app

#endif  // GLOBESPIN_APP_COMMAND_LINE_H_
