// A single run end to end (one path, no option): its exact lines, exit
// status and files, for the inputs it accepts, the names it is given, the
// output paths it meets, its decoder plugins and its standard streams.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <thread>
#include <vector>

#include "animation/parameters.h"
#include "tests/support/crafted_inputs.h"
#include "tests/support/gif_reader.h"
#include "tests/support/program_runs.h"
#include "tests/support/test_util.h"

namespace globespin {
namespace {

namespace fs = std::filesystem;
using testing::BannerAndProgress;
using testing::Files;
using testing::kBanner;
using testing::ReadFileBytes;
using testing::RunGlobespin;
using testing::SuccessOutput;
using testing::TempDir;
using testing::WriteImage;
using testing::WriteText;
using Result = testing::ChildRun;

// No argument prints the usage line and succeeds; several paths without
// an option are no longer answered with it (a failure reported as success)
// but run as a batch, whose status says a file failed.
TEST(CliTest, NoArgumentPrintsUsageAndSeveralPathsRunAsABatch) {
  TempDir dir;
  const Result none = RunGlobespin(dir, {});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, std::string(kBanner) + "Usage: globespin filename\n");
  EXPECT_EQ(none.err, "");
  const Result two = RunGlobespin(dir, {"a", "b"});
  EXPECT_EQ(two.status, 1);
  EXPECT_EQ(testing::SortedLines(two.out),
            (std::vector<std::string>{
                "2 files: 0 generated, 0 skipped, 2 failed.",
                "a: LoadImage Error. (No such file or directory)",
                "b: LoadImage Error. (No such file or directory)"}));
  EXPECT_EQ(two.err, "");
  EXPECT_TRUE(Files(dir).empty());
}

// Inputs that run through to a GIF of 60 frames.
// A lossy WebP of a synthetic panorama, the common kind.
void WriteLossyWebp(const std::string& path) {
  WriteImage(path, testing::SyntheticPanorama({800, 400}, 4), ".webp");
}

struct AcceptedCase {
  const char* name;
  const char* file;  // created in the test directory
  std::function<void(const std::string&)> make;
};
void PrintTo(const AcceptedCase& c, std::ostream* os) { *os << c.name; }

class CliAcceptedTest : public ::testing::TestWithParam<AcceptedCase> {};

TEST_P(CliAcceptedTest, WritesTheThumbnailBesideTheInput) {
  TempDir dir;
  const std::string file = GetParam().file;
  GetParam().make(dir.File(file));
  const Result r = RunGlobespin(dir, {file});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, SuccessOutput(file + ".thumbnail.gif"));
  EXPECT_EQ(r.err, "");
  const testing::DecodedGif gif =
      testing::ReadGif(dir.File(file + ".thumbnail.gif"));
  ASSERT_TRUE(gif.ok);
  EXPECT_EQ(gif.frames.size(), 60u);
  EXPECT_EQ(gif.screen, cv::Size(88, 66));
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, CliAcceptedTest,
    ::testing::Values(
        AcceptedCase{"JpegNamedPng", "pano.png",
                     [](const std::string& p) {
                       fs::copy_file(SAMPLES_PATH "/taj-mahal.jpg", p);
                     }},
        AcceptedCase{"OddSize4003x2001", "odd.jpg",
                     [](const std::string& p) {
                       WriteImage(p,
                                  testing::SyntheticPanorama({4003, 2001}, 5),
                                  ".jpg");
                     }},
        // Decoded a scanline at a time: a complete flat Radiance HDR at
        // 16 pixels a byte (bench/crafted_inputs.sh runs one at the
        // ceiling).
        AcceptedCase{"FlatHdr", "flat.hdr",
                     [](const std::string& p) {
                       WriteText(p, testing::FlatHdr(4096, 2048));
                     }},
        AcceptedCase{"Grey", "grey.png",
                     [](const std::string& p) {
                       cv::Mat grey;
                       cv::extractChannel(
                           testing::SyntheticPanorama({400, 200}, 6), grey, 1);
                       WriteImage(p, grey, ".png");
                     }},
        AcceptedCase{"RgbaSixteenBit", "deep.png",
                     [](const std::string& p) {
                       cv::Mat deep;
                       cv::Mat bgra;
                       cv::cvtColor(testing::SyntheticPanorama({400, 200}, 8),
                                    bgra, cv::COLOR_BGR2BGRA);
                       bgra.convertTo(deep, CV_16UC4, 257);
                       WriteImage(p, deep, ".png");
                     }},
        AcceptedCase{"Portrait", "portrait.jpg",
                     [](const std::string& p) {
                       const cv::Mat portrait =
                           testing::SyntheticPanorama({200, 300}, 9);
                       WriteImage(p, portrait, ".jpg");
                     }},
        AcceptedCase{"FourByFour", "tiny.png",
                     [](const std::string& p) {
                       WriteImage(p,
                                  cv::Mat(4, 4, CV_8UC3, cv::Scalar(1, 2, 3)),
                                  ".png");
                     }},
        // A flat colour PNG packing 335 pixels into a byte: decoded as a
        // stream of rows.
        AcceptedCase{"FlatColourPng8192x4096", "flat.png",
                     [](const std::string& p) {
                       WriteText(p, testing::ZeroPng(8192, 4096, true, true));
                     }},
        // Complete data without the end marker.
        AcceptedCase{"JpegWithoutItsEndMarker", "noeoi.jpg",
                     [](const std::string& p) {
                       fs::copy_file(SAMPLES_PATH "/taj-mahal.jpg", p);
                       fs::resize_file(p, fs::file_size(p) - 2);
                     }},
        // Decoded row by row: WebP (lossy, and lossless within the
        // budget) and four-component JPEG.
        AcceptedCase{"LossyWebp", "pano.webp", WriteLossyWebp},
        AcceptedCase{"LosslessWebp", "lossless.webp",
                     [](const std::string& p) {
                       WriteText(p, testing::FlatLosslessWebp(2048, 1024));
                     }},
        AcceptedCase{"YcckJpeg", "ycck.jpg",
                     [](const std::string& p) {
                       WriteText(p, testing::CmykJpeg(800, 400, true, false));
                     }},
        AcceptedCase{"SpacesInName", "my pano -x.jpg",
                     [](const std::string& p) {
                       fs::copy_file(SAMPLES_PATH "/taj-mahal.jpg", p);
                     }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CliTest, RelativePathInASubdirectoryKeepsItsForm) {
  TempDir dir;
  fs::create_directory(dir.File("sub"));
  fs::copy_file(SAMPLES_PATH "/taj-mahal.jpg", dir.File("sub/pano.jpg"));
  const Result r = RunGlobespin(dir, {"./sub/pano.jpg"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, SuccessOutput("./sub/pano.jpg.thumbnail.gif"));
  EXPECT_TRUE(fs::exists(dir.File("sub/pano.jpg.thumbnail.gif")));
}

TEST(CliTest, ExportFailureComesAfterAllFramesAndLeavesThePathAlone) {
  TempDir dir;
  fs::copy_file(SAMPLES_PATH "/taj-mahal.jpg", dir.File("pano.jpg"));
  fs::create_directory(dir.File("pano.jpg.thumbnail.gif"));
  const Result r = RunGlobespin(dir, {"pano.jpg"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, BannerAndProgress() + "GIF anime output error.\n");
  EXPECT_TRUE(fs::is_directory(dir.File("pano.jpg.thumbnail.gif")));
  EXPECT_EQ(Files(dir),
            (std::vector<std::string>{"pano.jpg", "pano.jpg.thumbnail.gif"}));
}

TEST(CliTest, AnIndependentDecoderSeesSixtyFramesAtATenthOfASecond) {
  if (std::system("command -v identify >/dev/null") != 0) {
    GTEST_SKIP() << "ImageMagick's identify is not installed";
  }
  TempDir dir;
  fs::copy_file(SAMPLES_PATH "/taj-mahal.jpg", dir.File("pano.jpg"));
  ASSERT_EQ(RunGlobespin(dir, {"pano.jpg"}).status, 0);
  const std::string cmd = "identify -format '%w %h %T %@\\n' '" +
                          dir.File("pano.jpg.thumbnail.gif") + "' > '" +
                          dir.File("identify.txt") + "' 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(dir.File("identify.txt"));
  std::string line;
  int frames = 0;
  while (std::getline(in, line)) {
    EXPECT_EQ(line.substr(0, 9), "88 66 " + std::to_string(kFrameDelay) + " ")
        << line;
    ++frames;
  }
  EXPECT_EQ(frames, kFrameCount);
}

// File names as users and scripts produce them.
struct NameCase {
  const char* label;
  std::string name;  // relative path of the input, directories created
  int status;
  bool written;
};
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

class CliNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(CliNameTest, InputIsOpenedAsGivenAndOutputAppendsTheSuffix) {
  const NameCase& c = GetParam();
  TempDir dir;
  const std::string input = dir.File(c.name);
  fs::create_directories(fs::path(input).parent_path());
  WriteImage(input, testing::SyntheticPanorama({400, 200}, 2), ".jpg");
  const Result r = RunGlobespin(dir, {c.name});
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, "");
  std::error_code ignored;
  EXPECT_EQ(fs::exists(input + ".thumbnail.gif", ignored), c.written);
  const std::string last =
      c.written ? "generated image(" + c.name + ".thumbnail.gif).\n"
                : std::string("GIF anime output error.\n");
  ASSERT_GE(r.out.size(), last.size());
  EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last);
}

std::string Long(size_t n, char c) { return std::string(n, c); }

INSTANTIATE_TEST_SUITE_P(
    Names, CliNameTest,
    ::testing::Values(
        NameCase{"LeadingDash", "-x.jpg", 0, true},
        NameCase{"Newline", "two\nlines.jpg", 0, true},
        NameCase{"NotUtf8", "\xff\xfe pano.jpg", 0, true},
        NameCase{"Percent", "100%s %n.jpg", 0, true},
        // 241 characters plus the suffix fill a file name's 255.
        NameCase{"Name241", Long(237, 'a') + ".jpg", 0, true},
        // One more, and the output name is too long for the file system.
        NameCase{"Name242", Long(238, 'a') + ".jpg", 1, false},
        // A path of some 4000 characters in all.
        NameCase{"Path4000",
                 [] {
                   std::string p;
                   for (int i = 0; i < 19; ++i) p += Long(200, 'd') + "/";
                   return p + "pano.jpg";
                 }(),
                 0, true}),
    [](const auto& info) { return std::string(info.param.label); });

// PNG kinds that only an external encoder writes.
TEST(CliTest, PalettePngAndGreyWithAlphaRunLikeColour) {
  if (std::system("command -v convert >/dev/null") != 0) {
    GTEST_SKIP() << "ImageMagick's convert is not installed";
  }
  TempDir dir;
  const std::string kinds[][2] = {
      {"palette.png", "PNG8:"},
      {"greyalpha.png",
       "-colorspace Gray -alpha set -channel A -evaluate set 80% +channel "
       "-define png:color-type=4 PNG:"}};
  for (const auto& [name, how] : kinds) {
    SCOPED_TRACE(name);
    const std::string cmd = "convert '" SAMPLES_PATH
                            "/taj-mahal.jpg' -resize 400x200 " +
                            how + "'" + dir.File(name) + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const Result r = RunGlobespin(dir, {name});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, SuccessOutput(name + ".thumbnail.gif"));
  }
}

TEST(CliTest, InputRemovedWhileRunningGivesAClearOutcome) {
  TempDir dir;
  WriteImage(dir.File("pano.jpg"), testing::SyntheticPanorama({6000, 3000}, 4),
             ".jpg");
  std::thread remover([&] {
    usleep(20000);
    fs::remove(dir.File("pano.jpg"));
  });
  const Result r = RunGlobespin(dir, {"pano.jpg"});
  remover.join();
  // Whether the file went before or after it was opened, the run either
  // completes or reports the load failure, and leaves nothing half-done.
  if (r.status == 0) {
    EXPECT_EQ(
        testing::ReadGif(dir.File("pano.jpg.thumbnail.gif")).frames.size(),
        60u);
  } else {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, std::string(kBanner) + "LoadImage Error.\n");
    EXPECT_TRUE(Files(dir).empty());
  }
  EXPECT_EQ(r.err, "");
}

TEST(CliTest, ReadOnlyInputIsLeftByteForByte) {
  TempDir dir;
  fs::copy_file(SAMPLES_PATH "/taj-mahal.jpg", dir.File("pano.jpg"));
  fs::permissions(dir.File("pano.jpg"), fs::perms::owner_read |
                                            fs::perms::group_read |
                                            fs::perms::others_read);
  ASSERT_EQ(RunGlobespin(dir, {"pano.jpg"}).status, 0);
  EXPECT_TRUE(ReadFileBytes(dir.File("pano.jpg")) ==
              ReadFileBytes(SAMPLES_PATH "/taj-mahal.jpg"));
}

TEST(CliTest, DanglingLinkAtTheOutputIsReplacedNotFollowed) {
  TempDir dir;
  fs::copy_file(SAMPLES_PATH "/taj-mahal.jpg", dir.File("pano.jpg"));
  fs::create_symlink(dir.File("elsewhere.gif"),
                     dir.File("pano.jpg.thumbnail.gif"));
  ASSERT_EQ(RunGlobespin(dir, {"pano.jpg"}).status, 0);
  EXPECT_FALSE(fs::is_symlink(dir.File("pano.jpg.thumbnail.gif")));
  EXPECT_FALSE(fs::exists(dir.File("elsewhere.gif")));
  EXPECT_EQ(testing::ReadGif(dir.File("pano.jpg.thumbnail.gif")).frames.size(),
            60u);
}

TEST(CliTest, TwoRunsOnOneInputAtOnceLeaveOneCompleteGif) {
  TempDir dir;
  fs::copy_file(SAMPLES_PATH "/taj-mahal.jpg", dir.File("pano.jpg"));
  std::thread other(
      [&] { EXPECT_EQ(RunGlobespin(dir, {"pano.jpg"}).status, 0); });
  // The second run writes its streams elsewhere.
  TempDir other_dir;
  fs::copy_file(SAMPLES_PATH "/taj-mahal.jpg", other_dir.File("x.jpg"));
  EXPECT_EQ(RunGlobespin(other_dir, {dir.File("pano.jpg")}).status, 0);
  other.join();
  EXPECT_EQ(testing::ReadGif(dir.File("pano.jpg.thumbnail.gif")).frames.size(),
            60u);
  EXPECT_EQ(Files(dir),
            (std::vector<std::string>{"pano.jpg", "pano.jpg.thumbnail.gif"}));
}

// The program without its plugins beside it (or in their installed place),
// or with damaged ones, still reads JPEG and PNG files, and says what is
// missing for the others (TIFF needs its own plugin); it writes the GIF,
// and the AVIF fails for want of its encoder. A plugin in the current
// directory is never loaded, with /proc or without it.
struct PluginCase {
  const char* name;
  bool damaged_beside;  // a damaged plugin beside the program
  bool planted_in_cwd;  // a working plugin in the current directory
  bool without_proc;    // run where /proc is empty
};
void PrintTo(const PluginCase& c, std::ostream* os) { *os << c.name; }

class CliPluginTest : public ::testing::TestWithParam<PluginCase> {};

TEST_P(CliPluginTest, AMissingOrDamagedPluginIsNamedOnlyWhenNeeded) {
  const PluginCase& c = GetParam();
  for (const char* installed :
       {GLOBESPIN_PLUGIN_INSTALL_PATH, GLOBESPIN_AVIF_PLUGIN_INSTALL_PATH}) {
    if (fs::exists(installed)) {
      GTEST_SKIP() << "a plugin is installed at " << installed;
    }
  }
  std::string prefix;
  if (c.without_proc) {
    if (testing::kUnderAddressSanitizer) {
      GTEST_SKIP() << "the sanitizers' runtime needs /proc";
    }
    if (std::system("unshare -m true 2>/dev/null") != 0) {
      GTEST_SKIP() << "needs a mount namespace (root)";
    }
    prefix =
        "unshare -m sh -c 'mount -t tmpfs none /proc && exec \"$0\" \"$@\"' ";
  }
  TempDir dir;
  fs::create_directory(dir.File("bin"));
  fs::copy_file(GLOBESPIN_BINARY, dir.File("bin/globespin"));
  if (c.damaged_beside) {
    for (const char* plugin : {"libglobespin_imread.so", "libglobespin_tiff.so",
                               "libglobespin_avif.so"}) {
      WriteText(dir.File(std::string("bin/") + plugin), "not a library\n");
    }
  }
  if (c.planted_in_cwd) {
    for (const char* plugin : {"libglobespin_imread.so", "libglobespin_tiff.so",
                               "libglobespin_avif.so"}) {
      fs::copy_file(fs::path(GLOBESPIN_BINARY).parent_path() / plugin,
                    dir.File(plugin));
    }
  }
  fs::copy_file(SAMPLES_PATH "/taj-mahal.jpg", dir.File("pano.jpg"));
  WriteImage(dir.File("pano.png"), testing::SyntheticPanorama({400, 200}, 3),
             ".png");
  WriteImage(dir.File("pano.tiff"), testing::SyntheticPanorama({400, 200}, 3),
             ".tiff");
  for (const char* name : {"pano.jpg", "pano.png", "pano.tiff"}) {
    SCOPED_TRACE(name);
    const std::string cmd = "cd '" + dir.path() + "' && " + prefix +
                            "bin/globespin " + name + " > out.txt 2> err.txt";
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    const std::string out = ReadFileBytes(dir.File("out.txt"));
    EXPECT_EQ(ReadFileBytes(dir.File("err.txt")), "");
    if (name != std::string("pano.tiff")) {
      EXPECT_EQ(WEXITSTATUS(status), 0);
    } else {
      EXPECT_EQ(WEXITSTATUS(status), 1);
      EXPECT_EQ(out, std::string(kBanner) +
                         "Image decoder plugin not found: reinstall "
                         "globespin.\n");
    }
  }
  const std::string cmd = "cd '" + dir.path() + "' && " + prefix +
                          "bin/globespin --format gif,avif pano.jpg > out.txt";
  const int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(ReadFileBytes(dir.File("out.txt")),
            "pano.jpg: AVIF anime output error. (encoder plugin not found: "
            "reinstall globespin)\n"
            "1 file: 0 generated, 0 skipped, 1 failed.\n");
  EXPECT_EQ(testing::ReadGif(dir.File("pano.jpg.thumbnail.gif")).frames.size(),
            60u);
  EXPECT_FALSE(fs::exists(dir.File("pano.jpg.thumbnail.avif")));
}

INSTANTIATE_TEST_SUITE_P(
    Plugin, CliPluginTest,
    ::testing::Values(PluginCase{"Missing", false, false, false},
                      PluginCase{"Damaged", true, false, false},
                      PluginCase{"PlantedInTheCurrentDirectory", false, true,
                                 false},
                      PluginCase{"PlantedInTheCurrentDirectoryWithoutProc",
                                 false, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Lines that cannot be written fail the run; the thumbnail stays.
TEST(CliTest, UnwritableStandardOutputEndsWithStatusOne) {
  for (const char* redirect : {"> /dev/full", ">&-"}) {
    SCOPED_TRACE(redirect);
    TempDir dir;
    fs::copy_file(SAMPLES_PATH "/taj-mahal.jpg", dir.File("pano.jpg"));
    const std::string cmd = "cd '" + dir.path() +
                            "' && '" GLOBESPIN_BINARY "' pano.jpg " + redirect +
                            " 2> err.txt";
    const int status = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_EQ(ReadFileBytes(dir.File("err.txt")), "");
    EXPECT_EQ(
        testing::ReadGif(dir.File("pano.jpg.thumbnail.gif")).frames.size(),
        60u);
  }
}

// A name that leads to standard input, redirected from a regular file, is
// read like the file.
TEST(CliTest, StandardInputFromARegularFileIsRead) {
  TempDir dir;
  fs::create_symlink("/dev/stdin", dir.File("pano"));
  const Result r = RunGlobespin(
      dir, {"pano"}, testing::InputFrom(SAMPLES_PATH "/taj-mahal.jpg"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, SuccessOutput("pano.thumbnail.gif"));
}

// A panorama is used as stored: an EXIF orientation that would turn it on
// its side gives the same thumbnail as none.
TEST(CliTest, ExifOrientationIsNotApplied) {
  TempDir dir;
  const std::string jpeg = ReadFileBytes(SAMPLES_PATH "/taj-mahal.jpg");
  std::string thumbnails[3];
  const int orientations[3] = {1, 6, 8};
  for (int i = 0; i < 3; ++i) {
    const std::string name = "pano" + std::to_string(i) + ".jpg";
    WriteText(dir.File(name),
              testing::WithExifOrientation(jpeg, orientations[i]));
    ASSERT_EQ(RunGlobespin(dir, {name}).status, 0);
    thumbnails[i] = ReadFileBytes(dir.File(name + ".thumbnail.gif"));
  }
  EXPECT_TRUE(thumbnails[1] == thumbnails[0]);
  EXPECT_TRUE(thumbnails[2] == thumbnails[0]);
}

}  // namespace
}  // namespace globespin
