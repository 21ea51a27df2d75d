// The program's command line end to end: each command line refused or
// answered before any file is run, with its one line and its status.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/program_runs.h"
#include "tests/support/test_util.h"

namespace globespin {
namespace {

namespace fs = std::filesystem;
using testing::ChildRun;
using testing::kBanner;
using testing::RunGlobespin;
using testing::TempDir;
using testing::WritePanorama;

// A command line refused or answered before any file is run: its one line
// (on standard error for a refusal), its status, and no file written.
struct OptionCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string out;  // standard output: exact, or the start of it
  std::string err;  // standard error, exact
};
void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

class OptionTest : public ::testing::TestWithParam<OptionCase> {};

TEST_P(OptionTest, AnswersWithItsLineAndStatus) {
  const OptionCase& c = GetParam();
  TempDir dir;
  WritePanorama(dir.File("a.jpg"));
  WritePanorama(dir.File("b.jpg"));
  fs::create_directory(dir.File("x"));
  fs::create_directory(dir.File("y"));
  WritePanorama(dir.File("x/p.jpg"));
  WritePanorama(dir.File("y/p.jpg"));
  const ChildRun r = RunGlobespin(dir, c.args);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);
  EXPECT_EQ(r.err, c.err);
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().string().find(".thumbnail."), std::string::npos)
        << e.path();
  }
}

const std::string kSeeHelp = " (see globespin --help)\n";

INSTANTIATE_TEST_SUITE_P(
    CommandLines, OptionTest,
    ::testing::Values(
        OptionCase{"Help", {"--help"}, 0, "Usage: globespin PANORAMA\n", ""},
        OptionCase{"Version", {"--version"}, 0, "globespin 0.1\n", ""},
        // --help wins over the rest of a good command line.
        OptionCase{"HelpAmongOthers",
                   {"-j", "2", "a.jpg", "--help"},
                   0,
                   "Usage: globespin PANORAMA\n",
                   ""},
        // Without an option, several paths give the usage line as ever.
        OptionCase{"TwoPathsNoOption",
                   {"a.jpg", "b.jpg"},
                   0,
                   std::string(kBanner) + "Usage: globespin filename\n",
                   ""},
        OptionCase{"UnknownLong",
                   {"--fast", "a.jpg"},
                   2,
                   "",
                   "globespin: unknown option '--fast'" + kSeeHelp},
        OptionCase{"UnknownShort",
                   {"-x", "a.jpg"},
                   2,
                   "",
                   "globespin: unknown option '-x'" + kSeeHelp},
        // The option's letter, not the path before it.
        OptionCase{"UnknownShortInAGroupAfterAPath",
                   {"a.jpg", "-xq"},
                   2,
                   "",
                   "globespin: unknown option '-x'" + kSeeHelp},
        OptionCase{"FlagGivenAValue",
                   {"--quiet=yes", "a.jpg"},
                   2,
                   "",
                   "globespin: unknown option '--quiet=yes'" + kSeeHelp},
        OptionCase{"MissingValue",
                   {"a.jpg", "--jobs"},
                   2,
                   "",
                   "globespin: option '--jobs' needs a value" + kSeeHelp},
        OptionCase{"ZeroJobs",
                   {"-j", "0", "a.jpg"},
                   2,
                   "",
                   "globespin: --jobs takes a whole number from 1 to 1024, "
                   "not '0'" +
                       kSeeHelp},
        OptionCase{"JobsNotANumber",
                   {"--jobs=two", "a.jpg"},
                   2,
                   "",
                   "globespin: --jobs takes a whole number from 1 to 1024, "
                   "not 'two'" +
                       kSeeHelp},
        OptionCase{"UnknownFormat",
                   {"--format", "gif,png", "a.jpg"},
                   2,
                   "",
                   "globespin: --format takes gif, webp or gif,webp, not "
                   "'gif,png'" +
                       kSeeHelp},
        OptionCase{"FormatTwice",
                   {"--format", "gif,gif", "a.jpg"},
                   2,
                   "",
                   "globespin: --format takes gif, webp or gif,webp, not "
                   "'gif,gif'" +
                       kSeeHelp},
        OptionCase{"NoInput",
                   {"--quiet", "--json"},
                   2,
                   "",
                   "globespin: no input files" + kSeeHelp},
        OptionCase{"ListMissing",
                   {"--files-from", "nolist", "a.jpg"},
                   2,
                   "",
                   "globespin: cannot read the list nolist: No such file or "
                   "directory\n"},
        OptionCase{"OutputDirMissing",
                   {"--output-dir", "nodir", "a.jpg"},
                   2,
                   "",
                   "globespin: the output directory nodir is not a "
                   "directory\n"},
        // Two inputs of one name would write one output in one directory.
        OptionCase{"OutputClash",
                   {"--output-dir", ".", "b.jpg", "x/p.jpg", "y/p.jpg"},
                   2,
                   "",
                   "globespin: x/p.jpg and y/p.jpg would both write "
                   "./p.jpg.thumbnail.gif\n"},
        // One file named twice, beside itself.
        OptionCase{"SameInputTwice",
                   {"--quiet", "a.jpg", "./a.jpg"},
                   2,
                   "",
                   "globespin: a.jpg and ./a.jpg would both write "
                   "./a.jpg.thumbnail.gif\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace globespin
