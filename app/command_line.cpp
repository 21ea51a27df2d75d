#include "app/command_line.h"

#include <getopt.h>
#include <sched.h>

#include <cstring>
#include <iterator>
#include <string_view>
#include <thread>

#include "thumbnail/output_formats.h"

namespace globespin::app {
namespace {

constexpr int kMaxJobs = 1024;

// Values of getopt_long for the options without a short form.
enum LongOnly {
  kQuiet = 256,
  kJson,
  kSkipExisting,
  kFilesFrom,
  kFormat,
  kOutputDir,
  kHelpOption,
  kVersionOption,
  kOwnOption,  // + the row of an output format with an option of its own
};

constexpr option kOptions[] = {
    {"jobs", required_argument, nullptr, 'j'},
    {"quiet", no_argument, nullptr, kQuiet},
    {"json", no_argument, nullptr, kJson},
    {"skip-existing", no_argument, nullptr, kSkipExisting},
    {"files-from", required_argument, nullptr, kFilesFrom},
    {"format", required_argument, nullptr, kFormat},
    {"output-dir", required_argument, nullptr, kOutputDir},
    {"help", no_argument, nullptr, kHelpOption},
    {"version", no_argument, nullptr, kVersionOption},
};

// The options above and one for each output format with an option of its
// own, as getopt_long takes them.
std::vector<option> LongOptions() {
  std::vector<option> options(std::begin(kOptions), std::end(kOptions));
  for (size_t row = 0; row < kOutputFormatCount; ++row) {
    if (kOutputFormats[row].own_option) {
      options.push_back({kOutputFormats[row].name, no_argument, nullptr,
                         kOwnOption + static_cast<int>(row)});
    }
  }
  options.push_back({nullptr, 0, nullptr, 0});
  return options;
}

// The cores this process may run on.
int Cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? static_cast<int>(hardware) : 1;
}

bool ParseJobs(const char* text, int* jobs) {
  int value = 0;
  if (*text == '\0') return false;
  for (const char* c = text; *c; ++c) {
    if (*c < '0' || *c > '9') return false;
    value = value * 10 + (*c - '0');
    if (value > kMaxJobs) return false;
  }
  if (value < 1) return false;
  *jobs = value;
  return true;
}

// Whether `row` is one of --format's values.
bool InFormatList(size_t row) { return !kOutputFormats[row].own_option; }

// What --format takes: "gif, webp or gif,webp".
std::string FormatValues() {
  std::string each, all;
  size_t left = 0;
  for (size_t row = 0; row < kOutputFormatCount; ++row) {
    left += InFormatList(row);
  }
  for (size_t row = 0; row < kOutputFormatCount; ++row) {
    if (!InFormatList(row)) continue;
    --left;
    each += std::string(kOutputFormats[row].name) + (left ? ", " : "");
    all += std::string(kOutputFormats[row].name) + (left ? "," : "");
  }
  return each + " or " + all;
}

// A comma-separated list of --format's values, each at most once: they
// replace those of `*outputs`, whose other rows stay.
bool ParseFormats(std::string_view text, OutputSet* outputs) {
  OutputSet listed;
  while (true) {
    const size_t comma = text.find(',');
    const std::string_view name = text.substr(0, comma);
    size_t row = 0;
    while (row < kOutputFormatCount &&
           !(InFormatList(row) && name == kOutputFormats[row].name)) {
      ++row;
    }
    if (row == kOutputFormatCount || listed[row]) return false;
    listed[row] = true;
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  for (size_t row = 0; row < kOutputFormatCount; ++row) {
    if (InFormatList(row)) (*outputs)[row] = listed[row];
  }
  return true;
}

// Whether the arguments hold an option: an argument beginning with '-'
// (other than '-' alone) up to and including the first "--".
bool HasOption(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-' && argv[i][1] != '\0') return true;
  }
  return false;
}

CommandLine Error(std::string line) {
  CommandLine command;
  command.kind = CommandLine::Kind::kError;
  command.error = "globespin: " + line + " (see globespin --help)";
  return command;
}

}  // namespace

CommandLine ParseCommandLine(int argc, char** argv) {
  CommandLine command;
  if (argc == 2 && std::strcmp(argv[1], "--help") != 0 &&
      std::strcmp(argv[1], "--version") != 0) {
    command.kind = CommandLine::Kind::kSingle;
    command.single_path = argv[1];
    return command;
  }
  if (argc < 2 || !HasOption(argc, argv)) return command;

  BatchOptions& batch = command.batch;
  batch.jobs = Cores();
  bool help = false, version = false;
  const std::vector<option> options = LongOptions();
  opterr = 0;  // the messages below, not getopt's
  while (true) {
    const int c = getopt_long(argc, argv, ":j:", options.data(), nullptr);
    if (c == -1) break;
    // The argument that held the option, which getopt_long has moved past;
    // an unknown letter alone, as it may open a group that getopt_long is
    // still reading.
    const bool unknown_letter = c == '?' && optopt > 0 && optopt < kQuiet;
    const std::string given = unknown_letter
                                  ? std::string{'-', static_cast<char>(optopt)}
                                  : std::string(argv[optind - 1]);
    switch (c) {
      case 'j':
        if (!ParseJobs(optarg, &batch.jobs)) {
          return Error("--jobs takes a whole number from 1 to " +
                       std::to_string(kMaxJobs) + ", not '" + optarg + "'");
        }
        break;
      case kQuiet:
        batch.quiet = true;
        break;
      case kJson:
        batch.json = true;
        break;
      case kSkipExisting:
        batch.skip_existing = true;
        break;
      case kFilesFrom:
        batch.files_from.emplace_back(optarg);
        break;
      case kFormat:
        if (!ParseFormats(optarg, &batch.run.outputs)) {
          return Error("--format takes " + FormatValues() + ", not '" +
                       std::string(optarg) + "'");
        }
        break;
      case kOutputDir:
        if (*optarg == '\0') return Error("--output-dir needs a directory");
        batch.run.output_dir = optarg;
        break;
      case kHelpOption:
        help = true;
        break;
      case kVersionOption:
        version = true;
        break;
      case ':':
        return Error("option '" + given + "' needs a value");
      default:
        if (c >= kOwnOption &&
            c < kOwnOption + static_cast<int>(kOutputFormatCount)) {
          batch.run.outputs[c - kOwnOption] = true;
          break;
        }
        return Error("unknown option '" + given + "'");
    }
  }
  if (help) {
    command.kind = CommandLine::Kind::kHelp;
  } else if (version) {
    command.kind = CommandLine::Kind::kVersion;
  } else {
    for (int i = optind; i < argc; ++i) batch.paths.emplace_back(argv[i]);
    if (batch.paths.empty() && batch.files_from.empty()) {
      return Error("no input files");
    }
    command.kind = CommandLine::Kind::kBatch;
  }
  return command;
}

const char* HelpText() {
  return R"(Usage: globespin PANORAMA
       globespin [OPTION]... PANORAMA...
Writes an animated globe thumbnail (60 frames of 88x66) of each 360-degree
panorama, beside it as PANORAMA.thumbnail.gif. With one path and no option,
the run prints its progress and one closing line; with an option, any number
of paths run as one batch, each line naming its file.

  -j, --jobs N          run N files at once (default: the number of cores)
      --quiet           print only each file's closing line
      --json            print one JSON record per file, and nothing else
      --skip-existing   skip a file whose outputs are all regular files
                        newer than it
      --files-from FILE also run the NUL-separated paths in FILE (- for
                        standard input), as find -print0 writes them; the
                        lists may hold 10000000 entries and 1 GiB in all
      --format LIST     gif, webp or gif,webp (default: gif); webp writes
                        PANORAMA.thumbnail.webp
      --poster          also write the first frame as PANORAMA.thumbnail.png
      --output-dir DIR  write the outputs in DIR, named after each input's
                        file name
      --help            print this help
      --version         print the version

Exit status: 0 when every file succeeded, 1 when any failed, 2 for a bad
command line (nothing is run). See man globespin.
)";
}

}  // namespace globespin::app
