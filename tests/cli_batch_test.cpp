// Batches end to end: each file's outcome and line, the frame lines and
// the count, the JSON records, --skip-existing, --files-from and
// --output-dir, and each output against the file a single run writes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <opencv2/core.hpp>
#include <regex>
#include <string>
#include <vector>

#include "animation/parameters.h"
#include "tests/support/crafted_inputs.h"
#include "tests/support/program_runs.h"
#include "tests/support/test_util.h"

namespace globespin {
namespace {

namespace fs = std::filesystem;
using testing::ChildRun;
using testing::kBanner;
using testing::ReadFileBytes;
using testing::RunGlobespin;
using testing::SortedLines;
using testing::TempDir;
using testing::WritePanorama;
using testing::WriteText;

// The batch's outcome table: good, bad and hostile files in one batch,
// each file's line naming it, giving its outcome and saying why it failed,
// and its JSON record's reason; a failure does not stop the rest; the
// status is 1. Run as user nobody where the tests run as root, so that a
// file and a folder closed to the user are among them.
TEST(BatchTest, EachFileEndsWithItsOwnLineAndReason) {
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);
  WritePanorama(dir.File("good1.jpg"), 1);
  WritePanorama(dir.File("good2.jpg"), 2);
  WriteText(dir.File("text.jpg"), "not an image");
  WriteText(dir.File("bomb.jpg"),
            testing::ProgressiveJpegBomb(60000, 30000, 1000));
  WriteText(dir.File("tiny.png"), testing::ZeroPng(3, 3, true));
  const std::string short_png = testing::ZeroPng(20000, 10000, false);
  WriteText(dir.File("short.png"), short_png);
  ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0666), 0);
  fs::create_directory(dir.File("folder.jpg"));
  WriteText(dir.File("empty.jpg"), "");
  WriteText(dir.File("anim.gif"), "GIF89a\x58\x00\x42\x00");
  WriteText(dir.File("pano.jp2"), testing::EmptyJp2(400, 200, 3));
  WriteText(dir.File("damaged.png"), "\x89PNG\r\n\x1a\nnot a chunk at all");
  WritePanorama(dir.File("closed.jpg"));
  fs::permissions(dir.File("closed.jpg"), fs::perms::none);
  fs::create_directory(dir.File("shut"));
  WritePanorama(dir.File("shut/in.jpg"));
  fs::permissions(dir.File("shut"),
                  fs::perms::owner_all | fs::perms::group_read |
                      fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec);
  const struct {
    const char* path;
    std::string line;  // after "PATH: "
    const char* reason;
  } files[] = {
      {"good1.jpg", "generated image(good1.jpg.thumbnail.gif).", nullptr},
      {"good2.jpg", "generated image(good2.jpg.thumbnail.gif).", nullptr},
      {"text.jpg", "LoadImage Error. (not an image format globespin reads)",
       "unknown_format"},
      {"bomb.jpg",
       "Image too large: more than 268435456 pixels (set "
       "GLOBESPIN_MAX_PIXELS to raise the limit). (60000x30000 pixels)",
       "too_large"},
      {"missing.jpg", "LoadImage Error. (No such file or directory)",
       "not_found"},
      {"tiny.png",
       "Image too small: at least 4x4 pixels are needed. (3x3 pixels)",
       "too_small"},
      {"fifo", "LoadImage Error. (a FIFO, not a regular file)",
       "not_regular_file"},
      {"short.png",
       "Image data too short for its declared size. (20000x10000 pixels in " +
           std::to_string(short_png.size()) + " bytes)",
       "too_short"},
      {"folder.jpg", "LoadImage Error. (a directory, not a regular file)",
       "not_regular_file"},
      {"empty.jpg", "LoadImage Error. (an empty file)", "empty"},
      {"anim.gif", "LoadImage Error. (GIF is not read)", "unsupported_format"},
      {"pano.jp2", "LoadImage Error. (JPEG 2000 is not read)",
       "unsupported_format"},
      {"damaged.png", "LoadImage Error. (damaged PNG data)", "damaged"},
      {"closed.jpg", "LoadImage Error. (Permission denied)",
       "permission_denied"},
      {"shut/in.jpg", "GIF anime output error. (Permission denied)",
       "permission_denied"},
  };
  std::vector<std::string> args = {"-j", "3"}, lines;
  for (const auto& file : files) {
    args.push_back(file.path);
    lines.push_back(file.path + std::string(": ") + file.line);
  }
  lines.push_back("15 files: 2 generated, 0 skipped, 13 failed.");
  std::sort(lines.begin(), lines.end());
  const auto as_nobody = testing::Prepared([] {
    return geteuid() != 0 || (setgid(65534) == 0 && setuid(65534) == 0);
  });
  const ChildRun r = RunGlobespin(dir, args, as_nobody);
  if (r.status == testing::kChildNotStarted) {
    GTEST_SKIP() << "cannot become nobody";
  }
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(SortedLines(r.out), lines);
  EXPECT_TRUE(fs::exists(dir.File("good2.jpg.thumbnail.gif")));
  EXPECT_FALSE(fs::exists(dir.File("text.jpg.thumbnail.gif")));

  // The same files' JSON records: each failure's reason, its code as ever.
  for (const std::string name : {"good1.jpg", "good2.jpg"}) {
    fs::remove(dir.File(name + ".thumbnail.gif"));
  }
  args.insert(args.begin(), "--json");
  const ChildRun json = RunGlobespin(dir, args, as_nobody);
  EXPECT_EQ(json.status, 1);
  const std::regex field(R"re(^\{"path":"([^"]*)".*"code":"([a-z_]+)",)re"
                         R"re("line":"[^"]*"(,"reason":"([a-z_]+)")?)re");
  std::vector<std::string> reasons, expected;
  for (const std::string& record : SortedLines(json.out)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(record, m, field)) << record;
    reasons.push_back(m[1].str() + " " + m[4].str());
    EXPECT_EQ(m[2] == "generated", !m[3].matched) << record;
  }
  for (const auto& file : files) {
    expected.push_back(file.path + std::string(" ") +
                       (file.reason ? file.reason : ""));
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(reasons, expected);
}

// By default a batch prints each file's closing line and the count; with
// -v, the banner first and each frame's line too; all good is status 0.
TEST(BatchTest, FrameLinesOnlyWhenVerbose) {
  TempDir dir;
  WritePanorama(dir.File("a.jpg"), 1);
  WritePanorama(dir.File("b.jpg"), 2);
  std::vector<std::string> closing;
  for (const std::string name : {"a.jpg", "b.jpg"}) {
    closing.push_back(name + ": generated image(" + name + ".thumbnail.gif).");
  }
  closing.push_back("2 files: 2 generated, 0 skipped, 0 failed.");
  std::sort(closing.begin(), closing.end());
  const ChildRun plain = RunGlobespin(dir, {"-j", "2", "a.jpg", "b.jpg"});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(SortedLines(plain.out), closing);
  EXPECT_EQ(plain.out.substr(plain.out.rfind('\n', plain.out.size() - 2) + 1),
            "2 files: 2 generated, 0 skipped, 0 failed.\n");

  const ChildRun r =
      RunGlobespin(dir, {"-j", "2", "--verbose", "a.jpg", "b.jpg"});
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> expected = closing;
  for (const std::string name : {"a.jpg", "b.jpg"}) {
    for (int i = 1; i <= kFrameCount; ++i) {
      expected.push_back(name + ": " + std::to_string(i) + "/60 done.");
    }
  }
  expected.push_back(std::string(kBanner, sizeof kBanner - 2));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(SortedLines(r.out), expected);
  EXPECT_EQ(r.out.substr(0, sizeof kBanner - 1), kBanner);
  // --quiet: the failures' lines and the count, the count always.
  const ChildRun quiet =
      RunGlobespin(dir, {"-q", "a.jpg", "nofile.jpg", "b.jpg"});
  EXPECT_EQ(quiet.status, 1);
  EXPECT_EQ(quiet.out,
            "nofile.jpg: LoadImage Error. (No such file or directory)\n"
            "3 files: 2 generated, 0 skipped, 1 failed.\n");
}

// Each output's directory is checked before its input is opened: a file
// whose output cannot be written ends at once, without a frame, while a
// single run keeps its lines (every frame, then the export error).
TEST(BatchTest, AnUnwritableOutputEndsItsFileBeforeTheDecode) {
  TempDir dir;
  WritePanorama(dir.File("a.jpg"));
  fs::create_directory(dir.File("a.jpg.thumbnail.gif"));
  const ChildRun r = RunGlobespin(dir, {"-v", "a.jpg"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, std::string(kBanner) +
                       "a.jpg: GIF anime output error. (Is a directory)\n"
                       "1 file: 0 generated, 0 skipped, 1 failed.\n");
  const ChildRun single = RunGlobespin(dir, {"a.jpg"});
  EXPECT_EQ(single.status, 1);
  EXPECT_EQ(single.out,
            testing::BannerAndProgress() + "GIF anime output error.\n");
}

// A file not twice as wide as high (past 1 %) gets a warning: a line before
// its closing line, and an entry in its JSON record.
TEST(BatchTest, AShapeThatIsNoPanoramaIsWarnedOf) {
  TempDir dir;
  WritePanorama(dir.File("wide.jpg"), 1, {400, 240});
  WritePanorama(dir.File("near.jpg"), 2, {4003, 2001});
  const ChildRun r = RunGlobespin(dir, {"-j", "1", "wide.jpg", "near.jpg"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "wide.jpg: warning: 400x240 is not twice as wide as high, as a "
            "whole 360-degree panorama is\n"
            "wide.jpg: generated image(wide.jpg.thumbnail.gif).\n"
            "near.jpg: generated image(near.jpg.thumbnail.gif).\n"
            "2 files: 2 generated, 0 skipped, 0 failed.\n");
  const ChildRun json =
      RunGlobespin(dir, {"--json", "-j", "1", "wide.jpg", "near.jpg"});
  const std::vector<std::string> records = SortedLines(json.out);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_NE(records[0].find(R"("warnings":[],)"), std::string::npos);
  EXPECT_NE(records[1].find(R"("warnings":["not_two_to_one"],)"),
            std::string::npos);
}

// Every output of a batch is the file a single run of that input writes,
// for files of one working size (which share the renderer's plan) and of
// another of the same width.
TEST(BatchTest, OutputsAreTheBytesOfSingleRuns) {
  TempDir batch, single;
  std::vector<std::string> args = {"--quiet",       "-j",      "2", "--format",
                                   "gif,webp,avif", "--poster"};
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
    for (const std::string format : {"webp", "avif", "png"}) {
      const std::vector<std::string> only =
          format != "png"
              ? std::vector<std::string>{"--format", format, name}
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
  WriteText(dir.File("bad.jpg"), "nope");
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
  EXPECT_EQ(
      records,
      (std::vector<std::string>{
          R"({"path":")" + escaped +
              R"(","path_bytes":"ff22715c0a2e6a7067","status":0,)"
              R"("code":"generated","line":"generated image()" +
              escaped + R"(.thumbnail.gif).","format":"JPEG",)" +
              R"("outputs":[")" + escaped + R"(.thumbnail.gif"],"bytes":)" +
              std::to_string(fs::file_size(dir.File(gif))) +
              R"(,"warnings":[])",
          R"({"path":"bad.jpg","status":1,"code":"unreadable",)"
          R"("line":"LoadImage Error.","reason":"unknown_format",)"
          R"("reason_text":"not an image format globespin reads",)"
          R"("outputs":[],"bytes":0,"warnings":[])",
      }));
}

// --skip-existing runs a file only when an output is missing or not newer.
TEST(BatchTest, SkipExistingRunsOnlyWhatIsOutOfDate) {
  TempDir dir;
  WritePanorama(dir.File("a.jpg"), 1);
  WritePanorama(dir.File("b.jpg"), 2);
  WritePanorama(dir.File("c.jpg"), 3);
  const std::vector<std::string> args = {"--skip-existing", "--poster", "a.jpg",
                                         "b.jpg", "c.jpg"};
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
                "3 files: 2 generated, 1 skipped, 0 failed.",
                "a.jpg: skipped: its outputs are up to date.",
                "b.jpg: generated image(b.jpg.thumbnail.gif) "
                "image(b.jpg.thumbnail.png).",
                "c.jpg: generated image(c.jpg.thumbnail.gif) "
                "image(c.jpg.thumbnail.png).",
            }));
}

// Only a regular file newer than the input is an up-to-date output: a
// directory is not, nor a link to a newer file (the run replaces the link,
// as it replaces any link at its output path).
TEST(BatchTest, SkipExistingCountsOnlyARegularFileNewerThanItsInput) {
  TempDir dir;
  for (const char* name : {"file.jpg", "dir.jpg", "link.jpg"}) {
    WritePanorama(dir.File(name));
    fs::last_write_time(dir.File(name), fs::last_write_time(dir.File(name)) -
                                            std::chrono::hours(1));
  }
  WriteText(dir.File("file.jpg.thumbnail.gif"), "up to date");
  fs::create_directory(dir.File("dir.jpg.thumbnail.gif"));
  WriteText(dir.File("newer"), "not a thumbnail");
  fs::create_symlink("newer", dir.File("link.jpg.thumbnail.gif"));
  const ChildRun r =
      RunGlobespin(dir, {"--skip-existing", "file.jpg", "dir.jpg", "link.jpg"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(SortedLines(r.out),
            (std::vector<std::string>{
                "3 files: 1 generated, 1 skipped, 1 failed.",
                "dir.jpg: GIF anime output error. (Is a directory)",
                "file.jpg: skipped: its outputs are up to date.",
                "link.jpg: generated image(link.jpg.thumbnail.gif).",
            }));
  EXPECT_FALSE(fs::is_symlink(dir.File("link.jpg.thumbnail.gif")));
  EXPECT_EQ(ReadFileBytes(dir.File("newer")), "not a thumbnail");
  EXPECT_EQ(ReadFileBytes(dir.File("file.jpg.thumbnail.gif")), "up to date");
}

// A list is read within its bound, 10,000,000 entries (empty ones
// included) and 1 GiB, and refused past it; a device named as a list is
// refused before it is read, and standard input is read whatever it is. Each
// case ends within seconds (an alarm ends it otherwise).
TEST(BatchTest, ListsAreReadWithinTheirBound) {
  TempDir dir;
  WritePanorama(dir.File("a.jpg"));
  WriteText(dir.File("at_bound"), std::string(9'999'999, '\0') + "a.jpg");
  WriteText(dir.File("past_bound"), std::string(10'000'000, '\0') + "a.jpg");
  const std::string too_long =
      " is too long: the lists may hold 10000000 entries and 1073741824 bytes "
      "in all (see globespin --help)\n";
  const struct {
    std::vector<std::string> args;
    std::string input;  // standard input, if not empty
    int status;
    std::string out, err;
  } cases[] = {
      {{"--files-from", "/dev/zero"},
       "",
       2,
       "",
       "globespin: the list /dev/zero is a device, not a file (see globespin "
       "--help)\n"},
      {{"--files-from", "/dev/urandom"},
       "",
       2,
       "",
       "globespin: the list /dev/urandom is a device, not a file (see "
       "globespin --help)\n"},
      {{"--files-from", "-"},
       "/dev/zero",
       2,
       "",
       "globespin: the list -" + too_long},
      {{"--files-from", "past_bound"},
       "",
       2,
       "",
       "globespin: the list past_bound" + too_long},
      {{"--files-from", "at_bound"},
       "",
       0,
       "1 file: 1 generated, 0 skipped, 0 failed.\n",
       ""},
      // An empty list from a device on standard input.
      {{"--files-from", "-"},
       "/dev/null",
       0,
       "0 files: 0 generated, 0 skipped, 0 failed.\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back() + " " + c.input);
    std::vector<std::string> args = {"--quiet"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    testing::ChildOptions options;
    options.input = c.input;
    options.prepare = [] {
      alarm(10);
      return true;
    };
    const ChildRun r = RunGlobespin(dir, args, options);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    fs::remove(dir.File("a.jpg.thumbnail.gif"));
  }
}

// Paths from find -print0 on standard input, outputs in another directory
// named after each input's file name.
TEST(BatchTest, PathsFromStandardInputWriteIntoTheOutputDirectory) {
  TempDir dir;
  fs::create_directories(dir.File("in/sub"));
  fs::create_directory(dir.File("out"));
  WritePanorama(dir.File("in/one.jpg"), 1);
  WritePanorama(dir.File("in/sub/two words.jpg"), 2);
  WriteText(dir.File("list"),
            std::string("in/one.jpg") + '\0' + "in/sub/two words.jpg" + '\0');
  const ChildRun r = RunGlobespin(
      dir, {"--files-from", "-", "--output-dir", "out", "--format", "webp"},
      testing::InputFrom(dir.File("list")));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(SortedLines(r.out),
            (std::vector<std::string>{
                "2 files: 2 generated, 0 skipped, 0 failed.",
                "in/one.jpg: generated image(out/one.jpg.thumbnail.webp).",
                "in/sub/two words.jpg: generated image(out/two "
                "words.jpg.thumbnail.webp).",
            }));
  EXPECT_FALSE(fs::exists(dir.File("in/one.jpg.thumbnail.gif")));
  EXPECT_FALSE(fs::exists(dir.File("out/one.jpg.thumbnail.gif")));
}

}  // namespace
}  // namespace globespin
