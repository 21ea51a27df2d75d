// The standard streams end to end: a panorama read from standard input (a
// pipe or a file) and a GIF written to standard output, with a round trip
// against the single run's file; and the progress line a batch draws on a
// terminal, and leaves out elsewhere.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/gif_reader.h"
#include "tests/support/program_runs.h"
#include "tests/support/test_util.h"

namespace globespin {
namespace {

namespace fs = std::filesystem;
using testing::ChildOptions;
using testing::ChildRun;
using testing::ReadFileBytes;
using testing::RunGlobespin;
using testing::TempDir;
using testing::WritePanorama;
using testing::WriteText;

constexpr char kOneDone[] = "1 file: 1 generated, 0 skipped, 0 failed.\n";
constexpr char kOneFailed[] = "1 file: 0 generated, 0 skipped, 1 failed.\n";

ChildOptions Piped(const std::string& bytes,
                   const std::vector<std::string>& env = {}) {
  ChildOptions options;
  options.piped = true;
  options.piped_bytes = bytes;
  options.env = env;
  return options;
}

// A JPEG piped in, its GIF out on standard output: the bytes the single run
// writes beside the file, 60 frames when decoded; the lines on standard
// error. A regular file on standard input, the GIF to a file, the same.
TEST(StreamsTest, APanoramaPipedInGivesTheSingleRunsGifOut) {
  TempDir dir;
  const std::string jpeg = ReadFileBytes(SAMPLES_PATH "/taj-mahal.jpg");
  WriteText(dir.File("pano.jpg"), jpeg);
  ASSERT_EQ(RunGlobespin(dir, {"pano.jpg"}).status, 0);
  const std::string gif = ReadFileBytes(dir.File("pano.jpg.thumbnail.gif"));
  ASSERT_FALSE(gif.empty());

  const ChildRun piped = RunGlobespin(dir, {"-o", "-", "-"}, Piped(jpeg));
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.err, std::string("-: generated image(-).\n") + kOneDone);
  EXPECT_TRUE(piped.out == gif) << piped.out.size() << " bytes";
  WriteText(dir.File("out.gif"), piped.out);
  const testing::DecodedGif decoded = testing::ReadGif(dir.File("out.gif"));
  ASSERT_TRUE(decoded.ok);
  EXPECT_EQ(decoded.frames.size(), 60u);

  const ChildRun file = RunGlobespin(dir, {"--output", "from-file.gif", "-"},
                                     testing::InputFrom(dir.File("pano.jpg")));
  EXPECT_EQ(file.status, 0);
  EXPECT_EQ(file.out,
            std::string("-: generated image(from-file.gif).\n") + kOneDone);
  EXPECT_EQ(file.err, "");
  EXPECT_TRUE(ReadFileBytes(dir.File("from-file.gif")) == gif);
}

// Standard input's outputs in the output directory, named "-" and the
// suffix; its JSON path is "-".
TEST(StreamsTest, StandardInputWritesIntoTheOutputDirectory) {
  TempDir dir;
  fs::create_directory(dir.File("out"));
  const ChildRun r =
      RunGlobespin(dir, {"--json", "--poster", "--output-dir", "out", "-"},
                   Piped(ReadFileBytes(SAMPLES_PATH "/taj-mahal.jpg")));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind(R"({"path":"-","status":0,"code":"generated",)", 0), 0u)
      << r.out;
  EXPECT_NE(r.out.find(R"("outputs":["out/-.thumbnail.gif",)"
                       R"("out/-.thumbnail.png"])"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(testing::ReadGif(dir.File("out/-.thumbnail.gif")).frames.size(),
            60u);
  EXPECT_TRUE(fs::exists(dir.File("out/-.thumbnail.png")));
}

// A run that fails writes nothing to standard output; a pipe past the
// decode budget is refused with the budget's line.
TEST(StreamsTest, AFailedRunWritesNothingToStandardOutput) {
  TempDir dir;
  const ChildRun text = RunGlobespin(dir, {"-o", "-", "-"}, Piped("no image"));
  EXPECT_EQ(text.status, 1);
  EXPECT_EQ(text.out, "");
  EXPECT_EQ(text.err,
            std::string("-: LoadImage Error. (not an image format globespin "
                        "reads)\n") +
                kOneFailed);
  const ChildRun big =
      RunGlobespin(dir, {"-o", "-", "-"},
                   Piped(ReadFileBytes(SAMPLES_PATH "/jordan-pond.jpg"),
                         {"GLOBESPIN_MAX_DECODE_MB=1"}));
  EXPECT_EQ(big.status, 1);
  EXPECT_EQ(big.out, "");
  EXPECT_EQ(big.err,
            std::string("-: Image needs more than 1 MB to decode (set "
                        "GLOBESPIN_MAX_DECODE_MB to raise the limit).\n") +
                kOneFailed);
  EXPECT_TRUE(testing::Files(dir).empty());
}

// On a terminal, the batch's progress line, rewritten in place and blanked
// at the end; none under --quiet or --json, and none where standard error
// is no terminal. Standard output holds the lines either way.
TEST(StreamsTest, TheProgressLineIsDrawnOnlyOnATerminal) {
  TempDir dir;
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) {
    WritePanorama(dir.File(name));
  }
  ChildOptions terminal;
  terminal.error_on_terminal = true;
  const std::vector<std::string> files = {"-j", "2", "a.jpg", "b.jpg", "c.jpg"};
  const ChildRun r = RunGlobespin(dir, files, terminal);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(testing::SortedLines(r.out),
            (std::vector<std::string>{
                "3 files: 3 generated, 0 skipped, 0 failed.",
                "a.jpg: generated image(a.jpg.thumbnail.gif).",
                "b.jpg: generated image(b.jpg.thumbnail.gif).",
                "c.jpg: generated image(c.jpg.thumbnail.gif).",
            }));
  EXPECT_EQ(r.err.find('\n'), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\r1/3 files, 0 failed, "), std::string::npos) << r.err;
  const size_t last = r.err.find("\r3/3 files, 0 failed, ");
  ASSERT_NE(last, std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" left", last), std::string::npos) << r.err;
  // Blanked: the last carriage return follows only spaces.
  const size_t blank = r.err.rfind('\r', r.err.size() - 2);
  EXPECT_EQ(r.err.back(), '\r');
  EXPECT_EQ(r.err.find_first_not_of(' ', blank + 1), r.err.size() - 1);

  for (const char* mode : {"--quiet", "--json"}) {
    std::vector<std::string> args = files;
    args.insert(args.begin(), mode);
    EXPECT_EQ(RunGlobespin(dir, args, terminal).err, "") << mode;
  }
  const ChildRun plain = RunGlobespin(dir, files);
  EXPECT_EQ(plain.err, "");
  EXPECT_EQ(testing::SortedLines(plain.out), testing::SortedLines(r.out));
}

}  // namespace
}  // namespace globespin
