// The program's command line end to end: one table of command lines, each
// with its status, its standard output and its standard error, and the
// files it leaves; most are refused or answered before any file is run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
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
using testing::SortedLines;
using testing::TempDir;
using testing::WritePanorama;

// A command line, run in a directory holding the panoramas a.jpg, b.jpg,
// x/p.jpg, y/p.jpg and -h, with standard input empty (/dev/null).
struct CommandCase {
  // GoogleTest builds the test's name from this, through the lambda at the end of the table, so it
  // must be unique among the rows and hold only letters, digits and underscores.
  const char* name;
  // Paths come back in the expected lines as they were typed, while `written` holds them relative
  // to the directory: "./-h" gives "./-h.thumbnail.gif" in `out` but "-h.thumbnail.gif" in
  // `written`.
  std::vector<std::string> args;
  // In the table, 0 means that every file was generated or that usage, help or version was
  // printed; 1 that a file failed; 2 that the command line or the set-up of the batch was refused.
  int status;
  std::string out;  // standard output: exact, or the start of it
  // In the table this is non-empty just where the status is 2, and `out` is then empty; a file
  // that fails is reported on standard output instead.
  std::string err;  // standard error, exact
  // The thumbnails the run leaves; `out` is its start only (the help) when
  // `out_starts` is set; with `any_order`, the lines of `out` in any order
  // (a batch's files end in the order they finish).
  std::vector<std::string> written = {};
  // Tested before `any_order`, which has no effect when both are set. The rows fill the fields by
  // position, so a row that needs `any_order` must first spell out `written` and a false here.
  bool out_starts = false;
  // Both sides are sorted before they are compared, so such a row does not notice whether the
  // count comes after the files' lines.
  bool any_order = false;
};
// GoogleTest finds this by the argument's namespace and prints a failing row by its name; without
// it, the message would show the bytes of the struct.
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

// The fixture holds nothing: what the rows share is built anew in the test's body.
class CommandLineTest : public ::testing::TestWithParam<CommandCase> {};

// One run for each row, checked on four sides: status, standard output, standard error and the
// thumbnails left. The checks are EXPECT and not ASSERT, so a row that fails shows all its
// differences at once.
TEST_P(CommandLineTest, AnswersWithItsLinesAndStatus) {
  const CommandCase& c = GetParam();
  // A directory of its own for each row, so that the walk below cannot find a thumbnail another
  // row left.
  TempDir dir;
  // The panoramas are made even for rows that are to be refused: with a usable a.jpg in place, an
  // empty `written` shows that the refusal came before the file was run.
  WritePanorama(dir.File("a.jpg"));
  WritePanorama(dir.File("b.jpg"));
  // With this file present, the row giving a lone -h shows that the option wins over a file of
  // that name, and the rows with "./-h" and "-- -h" show the two ways to reach the file.
  WritePanorama(dir.File("-h"));
  // The directories must exist before the panoramas are written into them. x also serves as a
  // place for outputs, as in `-o x/a.thumbnail.gif`.
  fs::create_directory(dir.File("x"));
  fs::create_directory(dir.File("y"));
  // The same last name in x and y is what makes the two outputs clash once --output-dir puts them
  // in one directory: both become ./p.jpg.thumbnail.gif.
  WritePanorama(dir.File("x/p.jpg"));
  WritePanorama(dir.File("y/p.jpg"));
  // /dev/null is at its end from the first read, so the row that reads "-" gets an empty file, and
  // no row can wait for input from a terminal.
  const ChildRun r = RunGlobespin(dir, c.args, testing::InputFrom("/dev/null"));
  EXPECT_EQ(r.status, c.status);
  if (c.out_starts) {
    // When the program prints less than expected, substr returns what there is and the comparison
    // fails; it does not throw. The help can grow or change below its first line without breaking
    // these rows.
    EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);
  } else if (c.any_order) {
    EXPECT_EQ(SortedLines(r.out), SortedLines(c.out));
  } else {
    // Exact to the last newline, which also shows whether the banner is there: a run of one path
    // without options prints it, a batch does not.
    EXPECT_EQ(r.out, c.out);
  }
  EXPECT_EQ(r.err, c.err);
  std::vector<std::string> written;
  // Recursive, because -o can put the GIF in a subdirectory. The order of the walk is unspecified,
  // hence the sort below.
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
    // Only names with this part count, which keeps the input panoramas out. A row that expects its
    // output to be seen must name it so, as x/a.thumbnail.gif does; a plain out.gif would not be
    // listed.
    if (e.path().string().find(".thumbnail.") != std::string::npos) {
      // Made relative so that the table need not know the temporary directory's name.
      written.push_back(fs::relative(e.path(), dir.path()).string());
    }
  }
  // The row's own list is not sorted, so it must be written in this order: a.jpg.thumbnail.gif
  // before b.jpg.thumbnail.gif.
  std::sort(written.begin(), written.end());
  // A row that gives no `written` expects none, so each refused command line is also checked to
  // have left no thumbnail.
  EXPECT_EQ(written, c.written);
}

// Ends the refusals of the command line's own wording. Refusals that come from the set-up or from
// the use of standard input, such as a missing list, a clash of outputs or "-" given twice, end
// with a bare newline. It is a std::string so that a literal can be joined to it with +.
const std::string kSeeHelp = " (see globespin --help)\n";
// Only the first line of the help is fixed here. It differs from the "Usage: globespin filename"
// that a run without arguments prints after the banner.
const std::string kHelpStart = "Usage: globespin PANORAMA\n";

// Each row is filled by position: name, arguments, status, output, errors, then the optional
// thumbnails and the two flags. The limit of --max-bytes is tested after the unit is applied:
// 1073741824K is 1099511627776 bytes and allowed, while 1073741825K is 1099511628800, 1024 too
// many, though the number itself is far below the limit. In the clash row, b.jpg comes first and
// could be run, yet `written` is empty: clashes are looked for before any file starts.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, CommandLineTest,
    ::testing::Values(
        // The runs without an option: none, one path, several.
        CommandCase{"NoArgument",
                    {},
                    0,
                    std::string(kBanner) + "Usage: globespin filename\n",
                    ""},
        CommandCase{"OnePath",
                    {"a.jpg"},
                    0,
                    testing::SuccessOutput("a.jpg.thumbnail.gif"),
                    "",
                    {"a.jpg.thumbnail.gif"}},
        // The single run's line stays as it is, without a reason.
        CommandCase{"OnePathMissing",
                    {"nofile.jpg"},
                    1,
                    std::string(kBanner) + "LoadImage Error.\n",
                    ""},
        // A file named as a lone option is reached by its path.
        CommandCase{"OnePathNamedAsAnOption",
                    {"./-h"},
                    0,
                    testing::SuccessOutput("./-h.thumbnail.gif"),
                    "",
                    {"-h.thumbnail.gif"}},
        // Several paths are a batch: a line for each file, then the count.
        CommandCase{"TwoPaths",
                    {"a.jpg", "b.jpg"},
                    0,
                    "a.jpg: generated image(a.jpg.thumbnail.gif).\n"
                    "b.jpg: generated image(b.jpg.thumbnail.gif).\n"
                    "2 files: 2 generated, 0 skipped, 0 failed.\n",
                    "",
                    {"a.jpg.thumbnail.gif", "b.jpg.thumbnail.gif"},
                    false,
                    true},
        CommandCase{"TwoPathsOneMissing",
                    {"a.jpg", "nofile.jpg"},
                    1,
                    "a.jpg: generated image(a.jpg.thumbnail.gif).\n"
                    "nofile.jpg: LoadImage Error. (No such file or "
                    "directory)\n"
                    "2 files: 1 generated, 0 skipped, 1 failed.\n",
                    "",
                    {"a.jpg.thumbnail.gif"},
                    false,
                    true},
        CommandCase{"OneFileBatchSaysFile",
                    {"--quiet", "a.jpg"},
                    0,
                    "1 file: 1 generated, 0 skipped, 0 failed.\n",
                    "",
                    {"a.jpg.thumbnail.gif"}},
        CommandCase{"PathAfterDoubleDash",
                    {"--quiet", "--", "-h"},
                    0,
                    "1 file: 1 generated, 0 skipped, 0 failed.\n",
                    "",
                    {"-h.thumbnail.gif"}},
        // Help and version, long and short, alone or among others.
        CommandCase{"Help", {"--help"}, 0, kHelpStart, "", {}, true},
        CommandCase{"ShortHelp", {"-h"}, 0, kHelpStart, "", {}, true},
        CommandCase{"HelpAmongOthers",
                    {"-j", "2", "a.jpg", "--help"},
                    0,
                    kHelpStart,
                    "",
                    {},
                    true},
        CommandCase{"Version", {"--version"}, 0, "globespin 0.1\n", ""},
        CommandCase{"ShortVersion", {"-V"}, 0, "globespin 0.1\n", ""},
        // Lone options that need a path, or a value.
        CommandCase{
            "LoneQuiet", {"-q"}, 2, "", "globespin: no input files" + kSeeHelp},
        CommandCase{"LoneLongOption",
                    {"--json"},
                    2,
                    "",
                    "globespin: no input files" + kSeeHelp},
        CommandCase{"LoneJobs",
                    {"-j"},
                    2,
                    "",
                    "globespin: option '-j' needs a value" + kSeeHelp},
        CommandCase{"NoInput",
                    {"--quiet", "--json"},
                    2,
                    "",
                    "globespin: no input files" + kSeeHelp},
        // Mistyped and unknown options.
        CommandCase{"MistypedLong",
                    {"--quite", "a.jpg"},
                    2,
                    "",
                    "globespin: unknown option '--quite', did you mean "
                    "--quiet?" +
                        kSeeHelp},
        CommandCase{"LoneMistypedLong",
                    {"--verison"},
                    2,
                    "",
                    "globespin: unknown option '--verison', did you mean "
                    "--version?" +
                        kSeeHelp},
        CommandCase{"ShortenedLong",
                    {"--outdir", "x", "a.jpg"},
                    2,
                    "",
                    "globespin: unknown option '--outdir', did you mean "
                    "--output-dir?" +
                        kSeeHelp},
        CommandCase{"UnknownLong",
                    {"--fast", "a.jpg"},
                    2,
                    "",
                    "globespin: unknown option '--fast'" + kSeeHelp},
        CommandCase{"Ambiguous",
                    {"--f", "gif", "a.jpg"},
                    2,
                    "",
                    "globespin: option '--f' is ambiguous: --files-from, "
                    "--format" +
                        kSeeHelp},
        CommandCase{"UnknownShort",
                    {"-x", "a.jpg"},
                    2,
                    "",
                    "globespin: unknown option '-x'" + kSeeHelp},
        // The option's letter, not the path before it.
        CommandCase{"UnknownShortInAGroupAfterAPath",
                    {"a.jpg", "-xq"},
                    2,
                    "",
                    "globespin: unknown option '-x'" + kSeeHelp},
        CommandCase{"FlagGivenAValue",
                    {"--quiet=yes", "a.jpg"},
                    2,
                    "",
                    "globespin: option '--quiet' takes no value" + kSeeHelp},
        CommandCase{"MissingValue",
                    {"a.jpg", "--jobs"},
                    2,
                    "",
                    "globespin: option '--jobs' needs a value" + kSeeHelp},
        CommandCase{"ZeroBytes",
                    {"--max-bytes", "0", "a.jpg"},
                    2,
                    "",
                    "globespin: --max-bytes takes a whole number of bytes "
                    "from 1 to 1099511627776, optionally followed by K or M, "
                    "not '0'" +
                        kSeeHelp},
        CommandCase{"BytesOfAnUnknownUnit",
                    {"--max-bytes=50KB", "a.jpg"},
                    2,
                    "",
                    "globespin: --max-bytes takes a whole number of bytes "
                    "from 1 to 1099511627776, optionally followed by K or M, "
                    "not '50KB'" +
                        kSeeHelp},
        CommandCase{"UnitWithoutANumber",
                    {"--max-bytes", "K", "a.jpg"},
                    2,
                    "",
                    "globespin: --max-bytes takes a whole number of bytes "
                    "from 1 to 1099511627776, optionally followed by K or M, "
                    "not 'K'" +
                        kSeeHelp},
        // 2^40 bytes is the most; 2^30 K is that, one more K is over.
        CommandCase{"BytesOverTheMost",
                    {"--max-bytes", "1073741825K", "a.jpg"},
                    2,
                    "",
                    "globespin: --max-bytes takes a whole number of bytes "
                    "from 1 to 1099511627776, optionally followed by K or M, "
                    "not '1073741825K'" +
                        kSeeHelp},
        CommandCase{"ZeroJobs",
                    {"-j", "0", "a.jpg"},
                    2,
                    "",
                    "globespin: --jobs takes a whole number from 1 to 1024, "
                    "not '0'" +
                        kSeeHelp},
        CommandCase{"JobsNotANumber",
                    {"--jobs=two", "a.jpg"},
                    2,
                    "",
                    "globespin: --jobs takes a whole number from 1 to 1024, "
                    "not 'two'" +
                        kSeeHelp},
        CommandCase{"QuietAndVerbose",
                    {"-q", "-v", "a.jpg"},
                    2,
                    "",
                    "globespin: --quiet and --verbose cannot be given "
                    "together" +
                        kSeeHelp},
        CommandCase{
            "UnknownFormat",
            {"--format", "gif,png", "a.jpg"},
            2,
            "",
            "globespin: --format takes gif, webp, avif or gif,webp,avif, not "
            "'gif,png'" +
                kSeeHelp},
        CommandCase{
            "FormatTwice",
            {"--format", "gif,gif", "a.jpg"},
            2,
            "",
            "globespin: --format takes gif, webp, avif or gif,webp,avif, not "
            "'gif,gif'" +
                kSeeHelp},
        // -o names the GIF of one input.
        CommandCase{"OutputFile",
                    {"-o", "x/a.thumbnail.gif", "a.jpg"},
                    0,
                    "a.jpg: generated image(x/a.thumbnail.gif).\n"
                    "1 file: 1 generated, 0 skipped, 0 failed.\n",
                    "",
                    {"x/a.thumbnail.gif"}},
        CommandCase{
            "OutputOfTwo",
            {"-o", "out.gif", "a.jpg", "b.jpg"},
            2,
            "",
            "globespin: -o names the GIF of one panorama, not of 2" + kSeeHelp},
        CommandCase{"OutputWithoutTheGif",
                    {"--format", "webp", "--output", "out.gif", "a.jpg"},
                    2,
                    "",
                    "globespin: -o names the GIF, which --format leaves out" +
                        kSeeHelp},
        // Standard input: its outputs need a place, it is read once.
        CommandCase{"LoneDash",
                    {"-"},
                    2,
                    "",
                    "globespin: the outputs of standard input (-) need -o "
                    "FILE or --output-dir DIR" +
                        kSeeHelp},
        CommandCase{"DashWithAPosterBesideIt",
                    {"-o", "out.gif", "--poster", "-"},
                    2,
                    "",
                    "globespin: the outputs of standard input (-) need -o "
                    "FILE or --output-dir DIR" +
                        kSeeHelp},
        CommandCase{"DashTwice",
                    {"--output-dir", "x", "-", "-"},
                    2,
                    "",
                    "globespin: standard input (-) can be read only once\n"},
        CommandCase{"DashAndListFromStandardInput",
                    {"--files-from", "-", "-"},
                    2,
                    "",
                    "globespin: standard input cannot be both a panorama and "
                    "a list\n"},
        CommandCase{"DashEmpty",
                    {"-o", "out.gif", "-"},
                    1,
                    "-: LoadImage Error. (an empty file)\n"
                    "1 file: 0 generated, 0 skipped, 1 failed.\n",
                    ""},
        // The set-up of a batch.
        CommandCase{"ListMissing",
                    {"--files-from", "nolist", "a.jpg"},
                    2,
                    "",
                    "globespin: cannot read the list nolist: No such file or "
                    "directory\n"},
        CommandCase{"OutputDirMissing",
                    {"--output-dir", "nodir", "a.jpg"},
                    2,
                    "",
                    "globespin: the output directory nodir is not a "
                    "directory\n"},
        // Two inputs of one name would write one output in one directory.
        CommandCase{"OutputClash",
                    {"--output-dir", ".", "b.jpg", "x/p.jpg", "y/p.jpg"},
                    2,
                    "",
                    "globespin: x/p.jpg and y/p.jpg would both write "
                    "./p.jpg.thumbnail.gif\n"},
        // One file named twice, beside itself.
        CommandCase{"SameInputTwice",
                    {"--quiet", "a.jpg", "./a.jpg"},
                    2,
                    "",
                    "globespin: a.jpg and ./a.jpg would both write "
                    "./a.jpg.thumbnail.gif\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// An output directory this user may not write is refused before any file
// is run (run as user nobody where the tests run as root).
TEST(CommandLineTest, AnUnwritableOutputDirectoryIsRefused) {
  // Kept out of the table because it needs its own permissions and perhaps another user for the
  // child.
  TempDir dir;
  WritePanorama(dir.File("a.jpg"));
  // The child may run as a user who owns nothing here, so others must be able to enter the
  // directory; otherwise the run would fail on the way in and not at `out`. fs::permissions sets
  // the mode exactly, whatever the umask.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read |
                                  fs::perms::group_exec |
                                  fs::perms::others_read |
                                  fs::perms::others_exec);
  // The input must be readable to that user too, so that `out` is the one thing left to refuse.
  fs::permissions(dir.File("a.jpg"), fs::perms::owner_all |
                                         fs::perms::group_read |
                                         fs::perms::others_read);
  fs::create_directory(dir.File("out"));
  // No write bit for anyone, the owner included, so an ordinary user who runs the tests is refused
  // in a directory of their own. Root is not held back by these bits, which is why the child gives
  // up root below.
  fs::permissions(dir.File("out"),
                  fs::perms::owner_read | fs::perms::owner_exec |
                      fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec);
  const ChildRun r = RunGlobespin(
      dir, {"--output-dir", "out", "a.jpg"}, testing::Prepared([] {
        // The group goes first: once setuid has given up root, setgid would no longer be
        // permitted. A user other than root stays as they are. A false result keeps the program
        // from being started.
        return geteuid() != 0 || (setgid(65534) == 0 && setuid(65534) == 0);
      }));
  // Tested before the expectations, since this status says nothing about the program itself.
  if (r.status == testing::kChildNotStarted) {
    GTEST_SKIP() << "cannot become nobody";
  }
  // The status of a refused set-up, not the 1 of a file that failed.
  EXPECT_EQ(r.status, 2);
  // Not even the count of files is printed, so the batch never began.
  EXPECT_EQ(r.out, "");
  // The reason is the system's own text for the error, and the line differs from the one for a
  // directory that does not exist.
  EXPECT_EQ(r.err,
            "globespin: the output directory out cannot be written: "
            "Permission denied\n");
}

}  // namespace
}  // namespace globespin
