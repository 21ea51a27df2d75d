// The program's options and batches end to end: the command line's lines
// and statuses, each file's outcome in a batch, the JSON records, and the
// outputs against single runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <opencv2/imgcodecs.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "animation/parameters.h"
#include "tests/support/crafted_inputs.h"
#include "tests/support/test_util.h"

namespace globespin {
namespace {

namespace fs = std::filesystem;
using testing::ChildRun;
using testing::ReadFileBytes;
using testing::TempDir;

const char kBanner[] =
    "<<< globespin  version 0.1  by the globespin authors >>>\n";

ChildRun RunGlobespin(const TempDir& dir, const std::vector<std::string>& args,
                      const std::string& input = "") {
  std::vector<std::string> argv{GLOBESPIN_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  testing::ChildOptions options;
  options.input = input;
  return testing::RunChild(argv, dir, options);
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A small panorama, written as JPEG at `path`.
void WritePanorama(const std::string& path, unsigned seed = 1,
                   cv::Size size = {400, 200}) {
  std::vector<uint8_t> jpeg;
  cv::imencode(".jpg", testing::SyntheticPanorama(size, seed), jpeg);
  WriteBytes(path, std::string(jpeg.begin(), jpeg.end()));
}

std::vector<std::string> SortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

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

// One batch of good, bad and hostile files: each file's line names it and
// gives its outcome; a failure does not stop the rest; the status is 1.
TEST(BatchTest, EachFileEndsWithItsOwnLineAndTheOthersGoOn) {
  TempDir dir;
  WritePanorama(dir.File("good1.jpg"), 1);
  WritePanorama(dir.File("good2.jpg"), 2);
  WriteBytes(dir.File("text.jpg"), "not an image");
  WriteBytes(dir.File("bomb.jpg"),
             testing::ProgressiveJpegBomb(60000, 30000, 1000));
  WriteBytes(dir.File("tiny.png"), testing::ZeroPng(3, 3, true));
  WriteBytes(dir.File("short.png"), testing::ZeroPng(20000, 10000, false));
  ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
  const ChildRun r = RunGlobespin(
      dir, {"--quiet", "-j", "3", "good1.jpg", "text.jpg", "bomb.jpg",
            "missing.jpg", "tiny.png", "fifo", "short.png", "good2.jpg"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(SortedLines(r.out),
            (std::vector<std::string>{
                "bomb.jpg: Image too large: more than 268435456 pixels (set "
                "GLOBESPIN_MAX_PIXELS to raise the limit).",
                "fifo: LoadImage Error.",
                "good1.jpg: generated image(good1.jpg.thumbnail.gif).",
                "good2.jpg: generated image(good2.jpg.thumbnail.gif).",
                "missing.jpg: LoadImage Error.",
                "short.png: Image data too short for its declared size.",
                "text.jpg: LoadImage Error.",
                "tiny.png: Image too small: at least 4x4 pixels are needed.",
            }));
  EXPECT_TRUE(fs::exists(dir.File("good2.jpg.thumbnail.gif")));
  EXPECT_FALSE(fs::exists(dir.File("text.jpg.thumbnail.gif")));
}

// Without --quiet: the banner, each frame's line naming its file, the
// closing line, and a count; all good is status 0.
TEST(BatchTest, ProgressNamesItsFileAndACountCloses) {
  TempDir dir;
  WritePanorama(dir.File("a.jpg"), 1);
  WritePanorama(dir.File("b.jpg"), 2);
  const ChildRun r = RunGlobespin(dir, {"-j", "2", "a.jpg", "b.jpg"});
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> expected;
  for (const std::string name : {"a.jpg", "b.jpg"}) {
    for (int i = 1; i <= kFrameCount; ++i) {
      expected.push_back(name + ": " + std::to_string(i) + "/60 done.");
    }
    expected.push_back(name + ": generated image(" + name + ".thumbnail.gif).");
  }
  expected.push_back("2 files: 2 generated, 0 skipped, 0 failed.");
  expected.push_back(std::string(kBanner, sizeof kBanner - 2));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(SortedLines(r.out), expected);
  EXPECT_EQ(r.out.substr(0, sizeof kBanner - 1), kBanner);
}

// Every output of a batch is the file a single run of that input writes,
// for files of one working size (which share the renderer's plan) and of
// another of the same width.
TEST(BatchTest, OutputsAreTheBytesOfSingleRuns) {
  TempDir batch, single;
  std::vector<std::string> args = {"--quiet",  "-j",       "2",
                                   "--format", "gif,webp", "--poster"};
  const cv::Size sizes[] = {{400, 200}, {400, 200}, {400, 240}, {400, 200}};
  for (unsigned seed = 1; seed <= std::size(sizes); ++seed) {
    const std::string name = "p" + std::to_string(seed) + ".jpg";
    WritePanorama(batch.File(name), seed, sizes[seed - 1]);
    WritePanorama(single.File(name), seed, sizes[seed - 1]);
    args.push_back(name);
  }
  ASSERT_EQ(RunGlobespin(batch, args).status, 0);
  for (unsigned seed = 1; seed <= std::size(sizes); ++seed) {
    const std::string name = "p" + std::to_string(seed) + ".jpg";
    ASSERT_EQ(RunGlobespin(single, {name}).status, 0);
    EXPECT_EQ(ReadFileBytes(batch.File(name + ".thumbnail.gif")),
              ReadFileBytes(single.File(name + ".thumbnail.gif")))
        << name;
    // The other outputs, each alone, against the batch's.
    for (const std::string format : {"webp", "png"}) {
      const std::vector<std::string> only =
          format == "webp"
              ? std::vector<std::string>{"--format", "webp", name}
              : std::vector<std::string>{"--format", "gif", "--poster", name};
      ASSERT_EQ(RunGlobespin(single, only).status, 0);
      const std::string output = name + ".thumbnail." + format;
      EXPECT_FALSE(ReadFileBytes(single.File(output)).empty());
      EXPECT_EQ(ReadFileBytes(batch.File(output)),
                ReadFileBytes(single.File(output)))
          << output;
    }
  }
}

// One record per line, valid JSON for any file name: a name that is not
// UTF-8 gets U+FFFD for each bad byte and its bytes in hexadecimal.
TEST(BatchTest, JsonRecordsCarryEveryFieldForAnyName) {
  TempDir dir;
  const std::string odd = "\xff\"q\\\n.jpg";
  WritePanorama(dir.File(odd));
  WriteBytes(dir.File("bad.jpg"), "nope");
  const ChildRun r = RunGlobespin(dir, {"--json", "-j", "1", odd, "bad.jpg"});
  EXPECT_EQ(r.status, 1);
  // The time varies: each record must end with one, which is then cut.
  const std::regex time(R"(,"milliseconds":[0-9]+\.[0-9]\}$)");
  std::vector<std::string> records;
  for (const std::string& line : SortedLines(r.out)) {
    EXPECT_TRUE(std::regex_search(line, time)) << line;
    records.push_back(std::regex_replace(line, time, ""));
  }
  const std::string escaped = R"(\ufffd\"q\\\u000a.jpg)";
  const std::string gif = odd + ".thumbnail.gif";
  EXPECT_EQ(records,
            (std::vector<std::string>{
                R"({"path":")" + escaped +
                    R"(","path_bytes":"ff22715c0a2e6a7067","status":0,)"
                    R"("code":"generated","line":"generated image()" +
                    escaped + R"(.thumbnail.gif).","outputs":[")" + escaped +
                    R"(.thumbnail.gif"],"bytes":)" +
                    std::to_string(fs::file_size(dir.File(gif))),
                R"({"path":"bad.jpg","status":1,"code":"unreadable",)"
                R"("line":"LoadImage Error.","outputs":[],"bytes":0)",
            }));
}

// --skip-existing runs a file only when an output is missing or not newer.
TEST(BatchTest, SkipExistingRunsOnlyWhatIsOutOfDate) {
  TempDir dir;
  WritePanorama(dir.File("a.jpg"), 1);
  WritePanorama(dir.File("b.jpg"), 2);
  WritePanorama(dir.File("c.jpg"), 3);
  const std::vector<std::string> args = {
      "--quiet", "--skip-existing", "--poster", "a.jpg", "b.jpg", "c.jpg"};
  ASSERT_EQ(RunGlobespin(dir, args).status, 0);
  // b's input is newer than its outputs, c has lost one of them.
  const auto later = fs::last_write_time(dir.File("b.jpg.thumbnail.gif")) +
                     std::chrono::seconds(5);
  fs::last_write_time(dir.File("b.jpg"), later);
  fs::remove(dir.File("c.jpg.thumbnail.png"));
  const ChildRun r = RunGlobespin(dir, args);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(SortedLines(r.out),
            (std::vector<std::string>{
                "a.jpg: skipped: its outputs are up to date.",
                "b.jpg: generated image(b.jpg.thumbnail.gif) "
                "image(b.jpg.thumbnail.png).",
                "c.jpg: generated image(c.jpg.thumbnail.gif) "
                "image(c.jpg.thumbnail.png).",
            }));
}

// Paths from find -print0 on standard input, outputs in another directory
// named after each input's file name.
TEST(BatchTest, PathsFromStandardInputWriteIntoTheOutputDirectory) {
  TempDir dir;
  fs::create_directories(dir.File("in/sub"));
  fs::create_directory(dir.File("out"));
  WritePanorama(dir.File("in/one.jpg"), 1);
  WritePanorama(dir.File("in/sub/two words.jpg"), 2);
  WriteBytes(dir.File("list"),
             std::string("in/one.jpg") + '\0' + "in/sub/two words.jpg" + '\0');
  const ChildRun r = RunGlobespin(dir,
                                  {"--quiet", "--files-from", "-",
                                   "--output-dir", "out", "--format", "webp"},
                                  dir.File("list"));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(SortedLines(r.out),
            (std::vector<std::string>{
                "in/one.jpg: generated image(out/one.jpg.thumbnail.webp).",
                "in/sub/two words.jpg: generated image(out/two "
                "words.jpg.thumbnail.webp).",
            }));
  EXPECT_FALSE(fs::exists(dir.File("in/one.jpg.thumbnail.gif")));
  EXPECT_FALSE(fs::exists(dir.File("out/one.jpg.thumbnail.gif")));
}

}  // namespace
}  // namespace globespin
