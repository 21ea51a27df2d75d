#include "app/command_line.h"

#include <getopt.h>
#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string_view>
#include <thread>

#include "thumbnail/output_formats.h"

namespace globespin::app {
namespace {

// Also keeps ParseJobs from overflowing, since it stops at the first value above this.
constexpr int kMaxJobs = 1024;

// What the options set as they are read.
struct Parse {
  BatchOptions batch;
  bool help = false, version = false;
};

// Applies an option, with its value (null for a flag), to `parse`; returns
// an empty string, or the line (without "globespin: ") that refuses it.
using Apply = std::string (*)(const char* value, Parse* parse);

struct OptionRow {
  const char* name;   // the long name, without its dashes
  char letter;        // the short form, 0 for none
  const char* value;  // the value's name in --help; null for a flag
  const char* help;   // --help's text: lines after the first follow a '\n'
  Apply apply;
};

// Takes digits only, so "+4", " 4" and "4x" are refused, as is "0"; "007" gives 7. `*jobs` changes
// only on success.
bool ParseJobs(const char* text, int* jobs) {
  int value = 0;
  if (*text == '\0') return false;
  for (const char* c = text; *c; ++c) {
    if (*c < '0' || *c > '9') return false;
    value = value * 10 + (*c - '0');
    // Checked after each digit: for "1025" the value goes 1, 10, 102, 1025 and is refused there,
    // however many digits follow.
    if (value > kMaxJobs) return false;
  }
  if (value < 1) return false;
  *jobs = value;
  return true;
}

// The largest budget --max-bytes takes: 1 TiB, far beyond any GIF of the
// thumbnail, and small enough that no suffix overflows.
constexpr uint64_t kMaxByteBudget = uint64_t{1} << 40;

// A byte count: a whole number from 1 to kMaxByteBudget, optionally followed
// by K (1024 bytes) or M (1048576 bytes).
bool ParseByteCount(std::string_view text, uint64_t* bytes) {
  uint64_t unit = 1;
  if (!text.empty() && (text.back() == 'K' || text.back() == 'M')) {
    unit = text.back() == 'K' ? uint64_t{1} << 10 : uint64_t{1} << 20;
    text.remove_suffix(1);
  }
  if (text.empty()) return false;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > kMaxByteBudget) return false;
  }
  value *= unit;
  if (value < 1 || value > kMaxByteBudget) return false;
  *bytes = value;
  return true;
}

// Whether `row` is one of --format's values.
bool InFormatList(size_t row) { return !kOutputFormats[row].own_option; }

// What --format takes: "gif, webp, avif or gif,webp,avif".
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

// The options, in --help's order.
constexpr OptionRow kOptions[] = {
    {"jobs", 'j', "N", "run N files at once (default: the number of cores)",
     [](const char* value, Parse* p) -> std::string {
       if (ParseJobs(value, &p->batch.jobs)) return "";
       return "--jobs takes a whole number from 1 to " +
              std::to_string(kMaxJobs) + ", not '" + value + "'";
     }},
    {"quiet", 'q', nullptr,
     "print only the lines of the files that failed, and the\n"
     "count at the end",
     [](const char*, Parse* p) -> std::string {
       p->batch.quiet = true;
       return "";
     }},
    {"verbose", 'v', nullptr, "also print the banner and each frame's line",
     [](const char*, Parse* p) -> std::string {
       p->batch.verbose = true;
       return "";
     }},
    {"json", 0, nullptr,
     "print one JSON record per file, and nothing else on\n"
     "standard output",
     [](const char*, Parse* p) -> std::string {
       p->batch.json = true;
       return "";
     }},
    {"skip-existing", 0, nullptr,
     "skip a file whose outputs are all regular files\n"
     "newer than it",
     [](const char*, Parse* p) -> std::string {
       p->batch.skip_existing = true;
       return "";
     }},
    {"files-from", 0, "FILE",
     "also run the NUL-separated paths in FILE (- for\n"
     "standard input), as find -print0 writes them; the\n"
     "lists may hold 10000000 entries and 1 GiB in all",
     [](const char* value, Parse* p) -> std::string {
       p->batch.files_from.emplace_back(value);
       return "";
     }},
    {"format", 0, "LIST",
     "gif, webp, avif or gif,webp,avif (default: gif);\n"
     "webp writes PANORAMA.thumbnail.webp, avif\n"
     "PANORAMA.thumbnail.avif",
     [](const char* value, Parse* p) -> std::string {
       if (ParseFormats(value, &p->batch.run.outputs)) return "";
       return "--format takes " + FormatValues() + ", not '" + value + "'";
     }},
    {"poster", 0, nullptr,
     "also write the first frame as PANORAMA.thumbnail.png",
     [](const char*, Parse* p) -> std::string {
       p->batch.run.outputs[OutputRow("poster")] = true;
       return "";
     }},
    {"output", 'o', "FILE",
     "write the GIF of the one PANORAMA to FILE (- for\n"
     "standard output, once it is whole)",
     [](const char* value, Parse* p) -> std::string {
       if (*value == '\0') return "--output needs a file name";
       p->batch.output = value;
       return "";
     }},
    {"output-dir", 0, "DIR",
     "write the outputs in DIR, named after each input's\n"
     "file name",
     [](const char* value, Parse* p) -> std::string {
       if (*value == '\0') return "--output-dir needs a directory";
       p->batch.run.output_dir = value;
       return "";
     }},
    {"max-bytes", 0, "N",
     "make each GIF at most N bytes (K: 1024, M: 1048576),\n"
     "with fewer colours and more loss as needed; a file\n"
     "whose GIF cannot be made that small fails",
     [](const char* value, Parse* p) -> std::string {
       if (ParseByteCount(value, &p->batch.run.max_bytes)) return "";
       return "--max-bytes takes a whole number of bytes from 1 to " +
              std::to_string(kMaxByteBudget) +
              ", optionally followed by K or M, not '" + value + "'";
     }},
    {"gpano", 0, nullptr,
     "place a partial panorama on the sphere as its Photo\n"
     "Sphere XMP (GPano) crop says, black elsewhere, and\n"
     "start the spin at its initial view heading",
     [](const char*, Parse* p) -> std::string {
       p->batch.run.gpano = true;
       return "";
     }},
    {"srgb", 0, nullptr,
     "convert the frames from the embedded ICC profile to\n"
     "sRGB; the PNG poster is tagged sRGB",
     [](const char*, Parse* p) -> std::string {
       p->batch.run.srgb = true;
       return "";
     }},
    {"help", 'h', nullptr, "print this help",
     [](const char*, Parse* p) -> std::string {
       p->help = true;
       return "";
     }},
    {"version", 'V', nullptr, "print the version",
     [](const char*, Parse* p) -> std::string {
       p->version = true;
       return "";
     }},
};

// getopt_long's value for the row at `index`: its letter, or one past any.
constexpr int kLongOnly = 256;
int ValueOf(size_t index) {
  return kOptions[index].letter ? kOptions[index].letter
                                : kLongOnly + static_cast<int>(index);
}

// The row getopt_long's `value` stands for, or null.
const OptionRow* RowOf(int value) {
  for (size_t i = 0; i < std::size(kOptions); ++i) {
    if (ValueOf(i) == value) return &kOptions[i];
  }
  return nullptr;
}

// The table as getopt_long takes it: the long options, and the letters.
std::vector<option> LongOptions() {
  std::vector<option> options;
  for (size_t i = 0; i < std::size(kOptions); ++i) {
    options.push_back({kOptions[i].name,
                       kOptions[i].value ? required_argument : no_argument,
                       nullptr, ValueOf(i)});
  }
  options.push_back({nullptr, 0, nullptr, 0});
  return options;
}
std::string Letters() {
  std::string letters = ":";  // a missing value is ':', not '?'
  for (const OptionRow& row : kOptions) {
    if (!row.letter) continue;
    letters += row.letter;
    if (row.value) letters += ':';
  }
  return letters;
}

// The cores this process may run on.
int Cores() {
  // The affinity mask can be smaller than the machine, for example under taskset. If it cannot be
  // read, the hardware count is used, and 1 when that is unknown (0).
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? static_cast<int>(hardware) : 1;
}

// Whether a lone argument can only be an option: "-", "--" and what
// follows, or a dash and an option's letter.
bool OnlyAnOption(const char* arg) {
  if (arg[0] != '-') return false;
  if (arg[1] == '\0' || arg[1] == '-') return true;
  if (arg[2] != '\0') return false;
  return std::any_of(std::begin(kOptions), std::end(kOptions),
                     [arg](const OptionRow& row) {
                       return row.letter && row.letter == arg[1];
                     });
}

// The edit distance of `a` and `b`: insertions, deletions, substitutions
// and swaps of two neighbours, one each.
size_t Distance(std::string_view a, std::string_view b) {
  std::vector<std::vector<size_t>> d(a.size() + 1,
                                     std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                          d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// Whether `whole` holds every character of `part` in order.
bool Holds(std::string_view whole, std::string_view part) {
  size_t at = 0;
  for (const char c : whole) {
    if (at < part.size() && part[at] == c) ++at;
  }
  return at == part.size();
}

// Builds a fresh CommandLine, so options read before the mistake are dropped.
CommandLine Error(std::string line) {
  CommandLine command;
  command.kind = CommandLine::Kind::kError;
  command.error = "globespin: " + line + " (see globespin --help)";
  return command;
}

// The line that refuses the long option `given` ("--name" or
// "--name=value"), which names no option or several: those it abbreviates,
// or the nearest name when one is near.
std::string UnknownLongOption(const std::string& given) {
  const std::string_view name =
      std::string_view(given).substr(2, given.find('=') - 2);
  std::string abbreviated;
  size_t count = 0;
  for (const OptionRow& row : kOptions) {
    if (!std::string_view(row.name).starts_with(name)) continue;
    abbreviated += std::string(count++ ? ", --" : "--") + row.name;
  }
  if (count > 1) {
    return "option '" + given + "' is ambiguous: " + abbreviated;
  }
  // The nearest name within a few edits, or else one that holds every
  // letter of `name` in order ("outdir" in "output-dir").
  const OptionRow* nearest = nullptr;
  size_t best = 0;
  for (const OptionRow& row : kOptions) {
    const size_t distance = Distance(name, row.name);
    if (distance > std::max<size_t>(2, name.size() / 3)) {
      if (name.size() < 3 || !Holds(row.name, name)) continue;
    }
    if (!nearest || distance < best) {
      nearest = &row;
      best = distance;
    }
  }
  std::string line = "unknown option '" + given + "'";
  if (nearest) {
    line += ", did you mean --" + std::string(nearest->name) + "?";
  }
  return line;
}

}  // namespace

CommandLine ParseCommandLine(int argc, char** argv) {
  CommandLine command;
  if (argc < 2) return command;
  if (argc == 2 && !OnlyAnOption(argv[1])) {
    command.kind = CommandLine::Kind::kSingle;
    command.single_path = argv[1];
    return command;
  }
  Parse parse;
  parse.batch.jobs = Cores();
  const std::vector<option> options = LongOptions();
  const std::string letters = Letters();
  opterr = 0;  // the messages below, not getopt's
  optind = 0;  // from the start, whatever a call before read
  while (true) {
    const int c =
        getopt_long(argc, argv, letters.c_str(), options.data(), nullptr);
    if (c == -1) break;
    // A long option has been read whole when getopt_long returns; a letter
    // may be in a group it is still reading, so it is named alone.
    const std::string last = optind > 0 ? argv[optind - 1] : "";
    const bool long_given = last.starts_with("--");
    const OptionRow* row = RowOf(c == '?' || c == ':' ? optopt : c);
    const std::string given = row && !long_given ? std::string{'-', row->letter}
                              : row
                                  ? "--" + std::string(row->name)
                                  : std::string{'-', static_cast<char>(optopt)};
    if (c == ':') return Error("option '" + given + "' needs a value");
    if (c == '?') {
      if (row && long_given) {
        return Error("option '" + given + "' takes no value");
      }
      if (optopt == 0) return Error(UnknownLongOption(last));
      return Error("unknown option '" + given + "'");
    }
    const std::string refusal = row->apply(optarg, &parse);
    if (!refusal.empty()) return Error(refusal);
  }
  BatchOptions& batch = parse.batch;
  if (parse.help) {
    command.kind = CommandLine::Kind::kHelp;
  } else if (parse.version) {
    command.kind = CommandLine::Kind::kVersion;
  } else {
    if (batch.quiet && batch.verbose) {
      return Error("--quiet and --verbose cannot be given together");
    }
    for (int i = optind; i < argc; ++i) batch.paths.emplace_back(argv[i]);
    if (batch.paths.empty() && batch.files_from.empty()) {
      return Error("no input files");
    }
    batch.run.gif_path = batch.output;
    command.kind = CommandLine::Kind::kBatch;
    command.batch = std::move(batch);
  }
  return command;
}

const std::string& HelpText() {
  static const std::string text = [] {
    std::string help = R"(Usage: globespin PANORAMA
       globespin [OPTION]... PANORAMA...
Writes an animated globe thumbnail (60 frames of 88x66) of each 360-degree
panorama, beside it as PANORAMA.thumbnail.gif. With one path and no option,
the run prints its progress and one closing line; several paths, or any
option, run as one batch: a line for each file, then a count. A PANORAMA of
- is standard input (its outputs need -o or --output-dir).

)";
    for (const OptionRow& row : kOptions) {
      std::string left = row.letter ? std::string("  -") + row.letter + ", "
                                    : std::string(6, ' ');
      left += std::string("--") + row.name;
      if (row.value) left += std::string(" ") + row.value;
      left.resize(std::max<size_t>(left.size() + 1, 24), ' ');
      std::string text = row.help;
      for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos;) {
        text.insert(at + 1, 24, ' ');
        at += 25;
      }
      help += left + text + "\n";
    }
    return help + R"(
Exit status: 0 when every file succeeded, 1 when any failed, 2 for a bad
command line (nothing is run). See man globespin.
)";
  }();
  return text;
}

std::vector<std::string> OptionNames() {
  std::vector<std::string> names;
  for (const OptionRow& row : kOptions) names.emplace_back(row.name);
  return names;
}

}  // namespace globespin::app
