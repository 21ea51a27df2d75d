// The program's limits end to end: the inputs a single run refuses (what
// they declare against the ceiling, the data and the decode budget, the
// formats and files it does not read), each with its one line and status,
// and the run under limits on memory, descriptors, processes and file size.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "tests/support/crafted_inputs.h"
#include "tests/support/gif_reader.h"
#include "tests/support/program_runs.h"
#include "tests/support/test_util.h"

namespace globespin {
namespace {

namespace fs = std::filesystem;
using testing::Files;
using testing::kBanner;
using testing::ReadFileBytes;
using testing::RunGlobespin;
using testing::SuccessOutput;
using testing::TempDir;
using testing::WriteImage;
using testing::WriteText;
using Result = testing::ChildRun;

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
  const Result r =
      RunGlobespin(dir, {"in"}, testing::WithEnvironment(GetParam().env));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, std::string(kBanner) + GetParam().message + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Files(dir), before);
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

// --max-bytes: a budget the GIF meets as it is leaves its bytes alone (K
// and M counting 1024 and 1048576), a tighter one is met by a smaller GIF,
// and one that no GIF can meet ends the file with its own line and code,
// writing no file at all (nor the outputs after the GIF).
TEST(CliTest, AByteBudgetIsMetOrTheFileIsRefusedWithItsLine) {
  TempDir dir;
  testing::WritePanorama(dir.File("a.jpg"), 3, {800, 400});
  const std::string gif = dir.File("a.jpg.thumbnail.gif");
  ASSERT_EQ(RunGlobespin(dir, {"a.jpg"}).status, 0);
  const std::string free = ReadFileBytes(gif);
  fs::remove(gif);
  const uint64_t half = free.size() / 2;
  const struct {
    std::string budget;
    uint64_t most;
    bool same_bytes;
  } fitting[] = {{"1M", uint64_t{1} << 20, true},
                 {std::to_string(free.size() / 1024 + 1) + "K",
                  (free.size() / 1024 + 1) * 1024, true},
                 {std::to_string(half), half, false}};
  for (const auto& c : fitting) {
    SCOPED_TRACE(c.budget);
    const Result r =
        RunGlobespin(dir, {"--quiet", "--max-bytes", c.budget, "a.jpg"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "1 file: 1 generated, 0 skipped, 0 failed.\n");
    const std::string bytes = ReadFileBytes(gif);
    EXPECT_LE(bytes.size(), c.most);
    EXPECT_EQ(bytes == free, c.same_bytes);
    EXPECT_EQ(testing::ReadGif(gif).frames.size(), 60u);
    fs::remove(gif);
  }
  const std::string line =
      "GIF does not fit in 3000 bytes, even at its fewest colours (raise "
      "--max-bytes).";
  const Result refused =
      RunGlobespin(dir, {"--quiet", "--max-bytes=3000", "--format", "gif,webp",
                         "--poster", "a.jpg"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out,
            "a.jpg: " + line + "\n1 file: 0 generated, 0 skipped, 1 failed.\n");
  const Result json =
      RunGlobespin(dir, {"--json", "--max-bytes", "3000", "a.jpg"});
  EXPECT_EQ(json.status, 1);
  EXPECT_NE(json.out.find("\"code\":\"gif_over_max_bytes\",\"line\":\"" + line +
                          "\","),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("\"outputs\":[]"), std::string::npos);
  EXPECT_EQ(Files(dir), std::vector<std::string>{"a.jpg"});
}

// Runs the program on `args` in `dir` in a child process that calls
// `prepare` first (it returns false when the case cannot be set up here:
// the result is then kSkipped).
constexpr int kSkipped = testing::kChildNotStarted;
Result RunPrepared(const TempDir& dir, const std::vector<std::string>& args,
                   const std::function<bool()>& prepare) {
  return RunGlobespin(dir, args, testing::Prepared(prepare));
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

// Runs the program under a limit of `megabytes` of address space.
Result RunInAddressSpace(const TempDir& dir,
                         const std::vector<std::string>& args, int megabytes) {
  return RunPrepared(dir, args, [megabytes] {
    const rlim_t bytes = rlim_t(megabytes) << 20;
    const rlimit limit{bytes, bytes};
    return setrlimit(RLIMIT_AS, &limit) == 0;
  });
}

// A batch that runs out of memory before any file is run (its list of
// 100 MB cannot be held in 64 MB) ends with the out-of-memory line, or with
// --json its record, status 1 and nothing on standard error.
TEST(CliResourceTest, ABatchOutOfMemoryInItsSetUpEndsWithItsLine) {
  if (testing::kUnderAddressSanitizer) GTEST_SKIP() << "needs address space";
  TempDir dir;
  std::string list;
  for (int i = 0; i < 2'000'000; ++i) {
    list += "photos/2024/a-folder/pano-" + std::to_string(i) + ".jpg" + '\0';
  }
  WriteText(dir.File("list"), list);
  list = {};
  const struct {
    const char* mode;
    std::string out;
  } cases[] = {
      {"--quiet", "Out of memory.\n"},
      {"--json",
       R"({"status":1,"code":"out_of_memory","line":"Out of memory."})"
       "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const Result r =
        RunInAddressSpace(dir, {c.mode, "--files-from", "list"}, 64);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

// A path of 4 MB in a list, under limits that leave less or more room for
// it: the batch says it ran out of memory (before running the file, or for
// that file) or gives the file's own line; it never aborts.
TEST(CliResourceTest, AHugePathUnderAnAddressSpaceLimitEndsCleanly) {
  if (testing::kUnderAddressSanitizer) GTEST_SKIP() << "needs address space";
  TempDir dir;
  std::string path;
  for (int i = 0; i < 1'000'000; ++i) path += "dir/";
  path += "pano.jpg";
  WriteText(dir.File("list"), path + '\0');
  for (const int megabytes : {40, 48, 56, 64, 80, 128}) {
    if (!GLOBESPIN_STATIC_CORE_IN_USE && megabytes < 48) continue;
    SCOPED_TRACE(megabytes);
    const Result r =
        RunInAddressSpace(dir, {"--quiet", "--files-from", "list"}, megabytes);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    const std::string count = "1 file: 0 generated, 0 skipped, 1 failed.\n";
    const bool out_of_memory = r.out == "Out of memory.\n" ||
                               r.out == path + ": Out of memory.\n" + count;
    EXPECT_TRUE(out_of_memory ||
                r.out == path +
                             ": GIF anime output error. (File name too "
                             "long)\n" +
                             count)
        << r.out.substr(0, 100) << "...";
    if (megabytes >= 128) {
      EXPECT_FALSE(out_of_memory);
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
    // The limit counts every process of the user, machine-wide: where
    // another of user nobody's runs (a second test run at once), the
    // program itself cannot be started under it.
    if (geteuid() == 0 && r.status == 127) {
      GTEST_SKIP() << "user nobody has another process";
    }
    ExpectCompleteOrRefused(dir, c, r, "Out of memory.");
    // Both decoders run on the calling thread then.
    EXPECT_EQ(r.status, 0);
  }
}

}  // namespace
}  // namespace globespin
