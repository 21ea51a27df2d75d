// The program's command line: which kind of run it asks for, and the
// options of a batch.
//
// Without options the program is the one-file tool it has always been: one
// argument is the panorama's path, whatever it looks like, unless it can
// only be an option: "-" (standard input), one that begins with "--", or a
// dash and one of the options' letters ("-h", "-V", "-q", ...); a file of
// such a name is reached as ./-h. No argument prints the usage line. Any
// other command line (two or more arguments, or an option) is a batch of
// any number of files, parsed GNU style with getopt_long (options and paths
// in any order, "--" ends the options, "-" alone is standard input).
//
// The options are one table (command_line.cpp), one row each: its long
// name, its letter, its value, its --help text and what it sets. The output
// formats are the rows of thumbnail/output_formats.h: --format takes the
// names of those without an option of their own, and each of the others
// has its row in the option table.
#ifndef GLOBESPIN_APP_COMMAND_LINE_H_
#define GLOBESPIN_APP_COMMAND_LINE_H_

#include <string>
#include <vector>

#include "thumbnail/thumbnail.h"

namespace globespin::app {

// The path that names the standard streams: standard input as an input,
// standard output as -o's value.
inline constexpr char kStandardStream[] = "-";

struct BatchOptions {
  int jobs = 1;          // worker threads; the parser sets the number of cores
  bool quiet = false;    // the failures' lines and the summary only
  bool verbose = false;  // the banner and the frame lines too
  bool json = false;
  bool skip_existing = false;
  // -o: the GIF's path, for a batch of one input; "-" is standard output.
  std::string output;
  // What each file's run writes, and where: the command line sets
  // `outputs` (--format and the options of the output formats' own),
  // `output_dir`, `gif_path` (from -o), `gpano` (--gpano) and `srgb`
  // (--srgb); the batch sets the rest for each run (app/batch.h).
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

// The text --help prints, made from the option table.
const std::string& HelpText();

// The long names of every option, without their dashes, in the table's
// order (for the documentation's test).
std::vector<std::string> OptionNames();

}  // namespace globespin::app

#endif  // GLOBESPIN_APP_COMMAND_LINE_H_
