// The program end to end: exact output lines, exit status and files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "animation/parameters.h"
#include "tests/support/crafted_inputs.h"
#include "tests/support/gif_reader.h"
#include "tests/support/test_util.h"

extern char** environ;

namespace globespin {
namespace {

namespace fs = std::filesystem;
using testing::ReadFileBytes;
using testing::TempDir;

const char kBanner[] =
    "<<< globespin  version 0.1  by the globespin authors >>>\n";

using Result = testing::ChildRun;

// Runs the program with `args` in `dir`, capturing both output streams;
// `env` adds to the environment.
Result RunGlobespin(const TempDir& dir, const std::vector<std::string>& args,
                    const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv{GLOBESPIN_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  testing::ChildOptions options;
  options.env = env;
  return testing::RunChild(argv, dir, options);
}

// The banner and one progress line per frame.
std::string BannerAndProgress() {
  std::string s = kBanner;
  for (int i = 1; i <= kFrameCount; ++i) {
    s += std::to_string(i) + "/" + std::to_string(kFrameCount) + " done.\n";
  }
  return s;
}

std::string SuccessOutput(const std::string& output_path) {
  return BannerAndProgress() + "generated image(" + output_path + ").\n";
}

std::vector<std::string> Files(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(CliTest, WrongArgumentCountsPrintUsageAndSucceed) {
  TempDir dir;
  for (const auto& args :
       std::vector<std::vector<std::string>>{{}, {"a", "b"}, {"a", "b", "c"}}) {
    const Result r = RunGlobespin(dir, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string(kBanner) + "Usage: globespin filename\n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(Files(dir).empty());
}

// Inputs that end with one message and status 1, writing nothing.
struct RefusedCase {
  const char* name;
  std::function<void(const TempDir&)> make;  // creates "in" if anything
  const char* message;
  std::vector<std::string> env = {};  // added to the environment
};
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class CliRefusedTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(CliRefusedTest, EndsWithItsMessageAndNoFile) {
  TempDir dir;
  if (GetParam().make) GetParam().make(dir);
  const std::vector<std::string> before = Files(dir);
  const Result r = RunGlobespin(dir, {"in"}, GetParam().env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, std::string(kBanner) + GetParam().message + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Files(dir), before);
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

void WriteImage(const std::string& path, const cv::Mat& image,
                const char* ext) {
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(cv::imencode(ext, image, bytes));
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A synthetic panorama encoded as `ext`, cut to `fraction` of its bytes.
void WriteTruncated(const std::string& path, const char* ext, double fraction) {
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(
      cv::imencode(ext, testing::SyntheticPanorama({400, 200}, 3), bytes));
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size() * fraction));
}

// Writes crafted bytes as "in".
std::function<void(const TempDir&)> Crafted(std::string (*make)()) {
  return [make](const TempDir& d) { WriteText(d.File("in"), make()); };
}

// Makes "in" a FIFO; a writer, if `feed` is given, waits (up to 10 s) to
// send it those bytes.
std::function<void(const TempDir&)> Fifo(std::string (*feed)()) {
  return [feed](const TempDir& d) {
    ASSERT_EQ(mkfifo(d.File("in").c_str(), 0600), 0);
    if (!feed) return;
    WriteText(d.File("feed"), feed());
    const std::string cmd = "timeout 10 sh -c \"cat '" + d.File("feed") +
                            "' > '" + d.File("in") + "'\" 2>/dev/null &";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  };
}

std::string SamplePng() {
  std::vector<uint8_t> bytes;
  cv::imencode(".png", testing::SyntheticPanorama({400, 200}, 3), bytes);
  return std::string(bytes.begin(), bytes.end());
}
std::string SampleJpeg() {
  return ReadFileBytes(SAMPLES_PATH "/taj-mahal.jpg");
}

constexpr char kTooLarge[] =
    "Image too large: more than 268435456 pixels (set GLOBESPIN_MAX_PIXELS "
    "to raise the limit).";
constexpr char kTooShort[] = "Image data too short for its declared size.";
constexpr char kOverBudget[] =
    "Image needs more than 48 MB to decode (set GLOBESPIN_MAX_DECODE_MB to "
    "raise the limit).";

// A small image in a format the image library writes, as "in": 8-bit or
// (`floats`) 32-bit float samples.
std::function<void(const TempDir&)> Encoded(const char* ext, bool floats) {
  return [ext, floats](const TempDir& d) {
    cv::Mat image = testing::SyntheticPanorama({64, 32}, 3);
    if (floats) image.convertTo(image, CV_32FC3, 1.0 / 255);
    WriteImage(d.File("in"), image, ext);
  };
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, CliRefusedTest,
    ::testing::Values(
        RefusedCase{"MissingFile", {}, "LoadImage Error."},
        RefusedCase{
            "TextFile",
            [](const TempDir& d) { WriteText(d.File("in"), "not an image\n"); },
            "LoadImage Error."},
        RefusedCase{"EmptyFile",
                    [](const TempDir& d) { WriteText(d.File("in"), ""); },
                    "LoadImage Error."},
        RefusedCase{
            "Directory",
            [](const TempDir& d) { fs::create_directory(d.File("in")); },
            "LoadImage Error."},
        RefusedCase{"ThreeByThree",
                    [](const TempDir& d) {
                      cv::imwrite(d.File("in.png"),
                                  cv::Mat(3, 3, CV_8UC3, cv::Scalar(1, 2, 3)));
                      fs::rename(d.File("in.png"), d.File("in"));
                    },
                    "Image too small: at least 4x4 pixels are needed."},
        RefusedCase{"OneByOne",
                    [](const TempDir& d) {
                      WriteImage(d.File("in"),
                                 cv::Mat(1, 1, CV_8UC3, cv::Scalar(9, 9, 9)),
                                 ".png");
                    },
                    "Image too small: at least 4x4 pixels are needed."},
        RefusedCase{"HundredThousandByThree",
                    [](const TempDir& d) {
                      WriteImage(
                          d.File("in"),
                          cv::Mat(3, 100000, CV_8UC3, cv::Scalar(9, 9, 9)),
                          ".png");
                    },
                    "Image too small: at least 4x4 pixels are needed."},
        RefusedCase{
            "TruncatedPng",
            [](const TempDir& d) { WriteTruncated(d.File("in"), ".png", 0.5); },
            "LoadImage Error."},
        RefusedCase{"TruncatedTiff",
                    [](const TempDir& d) {
                      WriteTruncated(d.File("in"), ".tiff", 0.3);
                    },
                    "LoadImage Error."},
        // libwebp's incremental decoder says where its data ended.
        RefusedCase{"TruncatedWebp",
                    [](const TempDir& d) {
                      WriteTruncated(d.File("in"), ".webp", 0.5);
                    },
                    kTooShort},
        RefusedCase{"JpegCutInItsHeader",
                    [](const TempDir& d) {
                      fs::copy_file(SAMPLES_PATH "/taj-mahal.jpg",
                                    d.File("in"));
                      fs::resize_file(d.File("in"), 400);
                    },
                    "LoadImage Error."},
        RefusedCase{"ThreeByHundred",
                    [](const TempDir& d) {
                      cv::imwrite(
                          d.File("in.png"),
                          cv::Mat(100, 3, CV_8UC3, cv::Scalar(1, 2, 3)));
                      fs::rename(d.File("in.png"), d.File("in"));
                    },
                    "Image too small: at least 4x4 pixels are needed."},
        // Declared sizes over the ceiling, refused from the header: a
        // progressive JPEG of one DC scan, a PNG of zeros (its header is
        // all that is read: the data is cut to keep the test quick; the
        // benchmark runs the whole 1 MB), a 6 KB TIFF whose strips all
        // point at one strip.
        RefusedCase{"ProgressiveJpeg32768", Crafted([] {
                      return testing::ProgressiveJpegBomb(32768, 32768, 1);
                    }),
                    kTooLarge},
        RefusedCase{"ZeroPng32768", Crafted([] {
                      return testing::ZeroPng(32768, 32768, false);
                    }),
                    kTooLarge},
        RefusedCase{"SharedStripTiff32768", Crafted([] {
                      return testing::SharedStripTiff(32768, 32768);
                    }),
                    kTooLarge},
        // The ceiling is the environment's when it sets one.
        RefusedCase{"OverALoweredCeiling",
                    [](const TempDir& d) {
                      WriteImage(d.File("in"),
                                 testing::SyntheticPanorama({400, 200}, 3),
                                 ".png");
                    },
                    "Image too large: more than 79999 pixels (set "
                    "GLOBESPIN_MAX_PIXELS to raise the limit).",
                    {"GLOBESPIN_MAX_PIXELS=79999"}},
        // Under the ceiling, but with far less data than the size needs:
        // the first scan repeated 3,000 times, and kin in other formats.
        RefusedCase{"ProgressiveJpeg16384Of3000Scans", Crafted([] {
                      return testing::ProgressiveJpegBomb(16384, 16384, 3000);
                    }),
                    kTooShort},
        RefusedCase{"BaselineJpeg16384", Crafted([] {
                      return testing::BaselineJpegDeclaring(16384, 16384);
                    }),
                    kTooShort},
        RefusedCase{"ZeroPng16384Cut", Crafted([] {
                      return testing::ZeroPng(16384, 16384, false);
                    }),
                    kTooShort},
        RefusedCase{"SharedStripTiff16000x8000", Crafted([] {
                      return testing::SharedStripTiff(16000, 8000);
                    }),
                    kTooShort},
        RefusedCase{"FlatHdr16384Cut", Crafted([] {
                      return testing::FlatHdr(16384, 16384, 100 << 10);
                    }),
                    kTooShort},
        RefusedCase{"PgmHeader16384",
                    Crafted([] { return testing::PgmHeader(16384, 16384); }),
                    kTooShort},
        RefusedCase{"BmpHeader16384",
                    Crafted([] { return testing::BmpHeader(16384, 16384); }),
                    kTooShort},
        // What libwebp keeps for the whole image is held to the decode
        // budget from its own header: a lossless image's pixels, whether
        // its file is a header alone, a complete flat image of 32 bytes
        // (with no chunk header, which libwebp reads too) or one padded to
        // 100 KB.
        RefusedCase{"WebpHeader16383",
                    Crafted([] { return testing::WebpHeader(16383, 16383); }),
                    kOverBudget},
        RefusedCase{"LosslessWebpFlat16383Bare", Crafted([] {
                      return testing::FlatLosslessWebp(16383, 16383, 20, true);
                    }),
                    kOverBudget},
        RefusedCase{"LosslessWebpFlat10240x5120Of100Kb", Crafted([] {
                      return testing::FlatLosslessWebp(10240, 5120, 100 << 10);
                    }),
                    kOverBudget},
        // A run-length coded BMP, which the general decoder decodes whole.
        RefusedCase{"RleBmp8192x4096",
                    Crafted([] { return testing::FlatRleBmp(8192, 4096); }),
                    kOverBudget},
        // A PAM, whose size only the image library reads: its own reading
        // holds it to the budget, before it allocates.
        RefusedCase{"PamOverTheBudget", Crafted([] {
                      return std::string(
                                 "P7\nWIDTH 8192\nHEIGHT 4096\nDEPTH "
                                 "3\nMAXVAL 255\nTUPLTYPE "
                                 "RGB\nENDHDR\n") +
                             std::string(4096, '\x7f');
                    }),
                    kOverBudget},
        RefusedCase{"OverALoweredBudget",
                    Crafted([] { return testing::FlatRleBmp(1000, 500); }),
                    "Image needs more than 1 MB to decode (set "
                    "GLOBESPIN_MAX_DECODE_MB to raise the limit).",
                    {"GLOBESPIN_MAX_DECODE_MB=1"}},
        // Formats no decoder of ours is bounded for are refused by their
        // first bytes, whatever they declare: JPEG 2000, DICOM (whose
        // preamble may hold another format's header), OpenEXR, Sun raster,
        // PFM.
        RefusedCase{"Jpeg2000Codestream16384", Crafted([] {
                      return testing::EmptyJ2kCodestream(16384, 16384, 1);
                    }),
                    "LoadImage Error."},
        RefusedCase{"Jp2File16384",
                    Crafted([] { return testing::EmptyJp2(16384, 16384, 3); }),
                    "LoadImage Error."},
        RefusedCase{"DicomWithJpeg2000Preamble", Crafted([] {
                      return testing::DicomWithJ2kPreamble(16384, 16384);
                    }),
                    "LoadImage Error."},
        RefusedCase{"DicomWithTiffPreamble", Crafted([] {
                      return testing::DicomWithTiffPreamble(16384, 16384);
                    }),
                    "LoadImage Error."},
        RefusedCase{"OpenExr", Encoded(".exr", true), "LoadImage Error."},
        RefusedCase{"SunRaster", Encoded(".ras", false), "LoadImage Error."},
        RefusedCase{"Pfm", Encoded(".pfm", true), "LoadImage Error."},
        // A real JPEG cut at 30 % of its bytes (an interrupted copy).
        RefusedCase{"JpegCutAt30Percent",
                    [](const TempDir& d) {
                      fs::copy_file(SAMPLES_PATH "/taj-mahal.jpg",
                                    d.File("in"));
                      fs::resize_file(d.File("in"),
                                      fs::file_size(d.File("in")) * 3 / 10);
                    },
                    kTooShort},
        // A ceiling that is not a whole number from 1 to 2^40.
        RefusedCase{"MalformedCeiling",
                    Crafted(SamplePng),
                    "Invalid GLOBESPIN_MAX_PIXELS: a whole number from 1 to "
                    "1099511627776 is needed.",
                    {"GLOBESPIN_MAX_PIXELS= 100"}},
        RefusedCase{"MalformedDecodeBudget",
                    Crafted(SamplePng),
                    "Invalid GLOBESPIN_MAX_DECODE_MB: a whole number from 1 "
                    "to 1048576 is needed.",
                    {"GLOBESPIN_MAX_DECODE_MB=48MB"}},
        // A progressive JPEG of more scans than the limit.
        RefusedCase{"ProgressiveJpegOf101Scans", Crafted([] {
                      return testing::ProgressiveJpegOfScans(101);
                    }),
                    "LoadImage Error."},
        // Only regular files are read, and never waited for.
        RefusedCase{"FifoWithoutWriter", Fifo(nullptr), "LoadImage Error."},
        RefusedCase{"FifoFedAPng", Fifo(SamplePng), "LoadImage Error."},
        RefusedCase{"FifoFedAJpeg", Fifo(SampleJpeg), "LoadImage Error."},
        RefusedCase{"Device",
                    [](const TempDir& d) {
                      fs::create_symlink("/dev/zero", d.File("in"));
                    },
                    "LoadImage Error."}),
    [](const auto& info) { return std::string(info.param.name); });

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

}  // namespace
}  // namespace globespin

namespace globespin {
namespace {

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

TEST(CliTest, AFileSizeLimitEndsWithTheExportErrorAndNoFile) {
  TempDir dir;
  fs::copy_file(SAMPLES_PATH "/taj-mahal.jpg", dir.File("pano.jpg"));
  const std::string cmd = "cd '" + dir.path() +
                          "' && ulimit -f 64 && '" GLOBESPIN_BINARY
                          "' pano.jpg > out.txt 2> err.txt";
  EXPECT_NE(std::system(cmd.c_str()), 0);
  const std::string out = ReadFileBytes(dir.File("out.txt"));
  EXPECT_EQ(out.substr(out.size() - 24), "GIF anime output error.\n");
  EXPECT_EQ(ReadFileBytes(dir.File("err.txt")), "");
  EXPECT_EQ(Files(dir),
            (std::vector<std::string>{"err.txt", "out.txt", "pano.jpg"}));
}

// Runs the program on `args` in `dir` in a child process that calls
// `prepare` first (it returns false when the case cannot be set up here:
// the result is then kSkipped), with standard input from `input` if given.
constexpr int kSkipped = testing::kChildNotStarted;
Result RunPrepared(const TempDir& dir, const std::vector<std::string>& args,
                   const std::function<bool()>& prepare,
                   const std::string& input = "") {
  std::vector<std::string> argv{GLOBESPIN_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  testing::ChildOptions options;
  options.input = input;
  options.prepare = prepare;
  return testing::RunChild(argv, dir, options);
}

// Makes an input for each decoder: JPEG, WebP, PNG and BMP (streamed in
// the program), TIFF (streamed in the TIFF plugin) and PAM (the general
// decoder, in its plugin).
struct DecoderCase {
  const char* name;
  const char* file;
};
constexpr DecoderCase kDecoders[] = {
    {"jpeg", "pano.jpg"}, {"webp", "pano.webp"}, {"png", "pano.png"},
    {"bmp", "pano.bmp"},  {"tiff", "pano.tiff"}, {"pam", "pano.pam"}};
void MakeInput(const TempDir& dir, const DecoderCase& c) {
  const cv::Mat image = testing::SyntheticPanorama({800, 400}, 5);
  const std::string file = c.file;
  WriteImage(dir.File(file), image, file.substr(file.rfind('.')).c_str());
}

// The run wrote the thumbnail, or ended with `line` and left no file.
void ExpectCompleteOrRefused(const TempDir& dir, const DecoderCase& c,
                             const Result& r, const std::string& line) {
  EXPECT_EQ(r.err, "");
  const std::string output = std::string(c.file) + ".thumbnail.gif";
  if (r.status == 0) {
    EXPECT_EQ(r.out, SuccessOutput(output));
    EXPECT_EQ(testing::ReadGif(dir.File(output)).frames.size(), 60u);
  } else {
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.ends_with(line + "\n")) << r.out;
    EXPECT_EQ(Files(dir), std::vector<std::string>{c.file});
  }
}

// Under a limit on address space a run either writes the thumbnail or says
// it ran out of memory, leaving no file: it never aborts, and a generous
// limit is no obstacle. Where the allocation fails (the decoder plugin's
// loading, libjpeg, libwebp, the image library, the heap) differs from
// machine to machine; the outcome does not. Around 190-200 MB the plugin's
// libraries are mapped but one of them (a DICOM toolkit's dictionary)
// allocates in its static constructor, which used to abort the process.
TEST(CliResourceTest, AnAddressSpaceLimitEndsCleanly) {
  if (testing::kUnderAddressSanitizer) GTEST_SKIP() << "needs address space";
  for (const DecoderCase& c : kDecoders) {
    for (const int megabytes :
         {10, 24, 40, 100, 150, 190, 193, 195, 197, 230, 400}) {
      // Built with the shared core module (platform/Platform.cmake), the
      // program needs some 30 MB of address space before main() only to map
      // its libraries.
      if (!GLOBESPIN_STATIC_CORE_IN_USE && megabytes < 32) continue;
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(megabytes));
      TempDir dir;
      MakeInput(dir, c);
      const Result r = RunPrepared(dir, {c.file}, [&] {
        const rlim_t bytes = rlim_t(megabytes) << 20;
        const rlimit limit{bytes, bytes};
        return setrlimit(RLIMIT_AS, &limit) == 0;
      });
      ExpectCompleteOrRefused(dir, c, r, "Out of memory.");
      if (megabytes >= 400) {
        EXPECT_EQ(r.status, 0);
      }
    }
  }
}

// With few descriptors a run either completes or says so.
TEST(CliResourceTest, AFileDescriptorLimitEndsCleanly) {
  // The sanitizers' runtime needs descriptors of its own (a pipe to test
  // whether memory can be read), and reports false errors without them.
  if (testing::kUnderAddressSanitizer) GTEST_SKIP() << "needs descriptors";
  for (const DecoderCase& c : kDecoders) {
    for (const rlim_t files : {4, 5, 6, 8, 16}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(files));
      TempDir dir;
      MakeInput(dir, c);
      const Result r = RunPrepared(dir, {c.file}, [&] {
        const rlimit limit{files, files};
        return setrlimit(RLIMIT_NOFILE, &limit) == 0;
      });
      ExpectCompleteOrRefused(dir, c, r, "Too many open files.");
      // The general decoder needs two descriptors besides the three
      // standard ones (the input, and the same file opened again by name);
      // sixteen are plenty.
      if (files == 4 && c.file == std::string("pano.tiff")) {
        EXPECT_EQ(r.status, 1);
      }
      if (files == 16) {
        EXPECT_EQ(r.status, 0);
      }
    }
  }
}

// With no thread to be had (a user limited to the processes it has), every
// path runs on, and nothing aborts.
TEST(CliResourceTest, NoThreadToBeHadEndsCleanly) {
  // The leak checker needs a thread of its own at exit.
  if (testing::kUnderAddressSanitizer) GTEST_SKIP() << "needs a thread";
  for (const DecoderCase& c : kDecoders) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    MakeInput(dir, c);
    if (geteuid() == 0) {
      fs::permissions(dir.path(), fs::perms::all);
      fs::permissions(dir.File(c.file), fs::perms::all);
    }
    const Result r = RunPrepared(dir, {c.file}, [] {
      const rlimit limit{1, 1};
      if (setrlimit(RLIMIT_NPROC, &limit) != 0) return false;
      if (geteuid() == 0) {
        return setgid(65534) == 0 && setuid(65534) == 0;
      }
      return true;
    });
    if (r.status == kSkipped) GTEST_SKIP() << "cannot drop to user nobody";
    ExpectCompleteOrRefused(dir, c, r, "Out of memory.");
    // Both decoders run on the calling thread then.
    EXPECT_EQ(r.status, 0);
  }
}

// The program without its decoder plugins beside it (or in their installed
// place), or with damaged ones, still reads JPEG and PNG files, and says
// what is missing for the others (TIFF needs its own plugin). A plugin in the
// current directory is never loaded, with /proc or without it.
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
  if (fs::exists(GLOBESPIN_PLUGIN_INSTALL_PATH)) {
    GTEST_SKIP() << "a plugin is installed at " GLOBESPIN_PLUGIN_INSTALL_PATH;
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
    for (const char* plugin :
         {"libglobespin_imread.so", "libglobespin_tiff.so"}) {
      WriteText(dir.File(std::string("bin/") + plugin), "not a library\n");
    }
  }
  if (c.planted_in_cwd) {
    for (const char* plugin :
         {"libglobespin_imread.so", "libglobespin_tiff.so"}) {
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
  const Result r = RunPrepared(
      dir, {"pano"}, [] { return true; }, SAMPLES_PATH "/taj-mahal.jpg");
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
