#include "imgctl/imgctl.h"

#include <gif_lib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "export/gif_export.h"
#include "imgctl/atomic_file.h"
#include "imgctl/gif_encode.h"
#include "imgctl/lzw_encoder.h"
#include "load/panorama_loader.h"
#include "platform/vector_extensions.h"
#include "render/globe_renderer.h"
#include "tests/support/gif_reader.h"
#include "tests/support/test_util.h"
#include "thumbnail/parameters.h"

extern "C" void GOMP_parallel(void (*fn)(void*), void* data,
                              unsigned num_threads, unsigned flags);

namespace globespin {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The frames of the shipped sample panorama.
const std::vector<cv::Mat>& SampleFrames() {
  static const std::vector<cv::Mat> frames = [] {
    cv::Mat work;
    EXPECT_EQ(LoadWorkImage(SAMPLES_PATH "/taj-mahal.jpg", &work),
              LoadStatus::kOk);
    GlobeRenderer renderer(work.size(), kTilt);
    std::vector<cv::Mat> out;
    for (double yaw : FrameYaws())
      out.push_back(renderer.RenderFrame(work, yaw));
    return out;
  }();
  return frames;
}

// Entries of a directory other than those named.
std::vector<std::string> Strays(const std::string& dir,
                                const std::vector<std::string>& expected) {
  std::vector<std::string> strays;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (std::find(expected.begin(), expected.end(), name) == expected.end()) {
      strays.push_back(name);
    }
  }
  return strays;
}

// Makes handles for frames and releases them at the end of the scope.
class Handles {
 public:
  explicit Handles(const std::vector<cv::Mat>& frames) {
    for (const cv::Mat& f : frames) {
      imgctl::BitmapInfo info{};
      info.bmiHeader = {40, f.cols, -f.rows, 1, 24, 0, 0, 0, 0, 0, 0};
      std::vector<uint8_t> rows(imgctl::DibRowBytes(f.cols) * f.rows);
      for (int y = 0; y < f.rows; ++y) {
        std::memcpy(&rows[y * imgctl::DibRowBytes(f.cols)], f.ptr(y),
                    f.cols * 3);
      }
      handles_.push_back(imgctl::CreateBitmap(&info, rows.data()));
    }
  }
  ~Handles() {
    for (auto h : handles_) imgctl::ReleaseBitmap(h);
  }
  std::vector<imgctl::BitmapHandle>& get() { return handles_; }

 private:
  std::vector<imgctl::BitmapHandle> handles_;
};

// The README's picture shows what the program draws now. Its palette and
// code stream may differ from one libimagequant release to the next, so the
// picture is held to the sample's 24-bit frames, not to bytes.
TEST(GifRoundTripTest, ReadmePictureShowsTheCurrentFrames) {
  const testing::DecodedGif picture =
      testing::ReadGif(DOCS_PATH "/taj-mahal.jpg.thumbnail.gif");
  ASSERT_TRUE(picture.ok);
  const std::vector<cv::Mat>& frames = SampleFrames();
  ASSERT_EQ(picture.frames.size(), frames.size());
  for (size_t k = 0; k < frames.size(); ++k) {
    const double psnr = testing::Psnr(frames[k], picture.frames[k]);
    // A frame drawn differently, or frames out of order, fall far below.
    EXPECT_GT(psnr, 30.0) << "frame " << k
                          << ": run scripts/update-readme-thumbnail.sh";
    EXPECT_GT(psnr,
              testing::Psnr(frames[(k + 1) % frames.size()], picture.frames[k]))
        << "frame " << k;
  }
}

TEST(GifRoundTripTest, DecodesToTheSixtyFramesInOrderLoopingForever) {
  TempDir dir;
  const std::string path = dir.File("pano.jpg.thumbnail.gif");
  const std::vector<cv::Mat>& frames = SampleFrames();
  ASSERT_EQ(
      WriteGifAnimation(path.c_str(), frames.data(), kFrameCount, kFrameDelay),
      ExportStatus::kOk);

  const testing::DecodedGif gif = testing::ReadGif(path);
  ASSERT_TRUE(gif.ok);
  EXPECT_EQ(gif.screen, cv::Size(88, 66));
  EXPECT_EQ(gif.loop_count, 0);
  ASSERT_EQ(gif.frames.size(), size_t{kFrameCount});
  double total = 0;
  for (int k = 0; k < kFrameCount; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(gif.delays[k], kFrameDelay);
    const double psnr = testing::Psnr(frames[k], gif.frames[k]);
    total += psnr;
    EXPECT_GT(psnr, 30.0);
    // Each decoded frame is nearer its own source than the neighbours'.
    EXPECT_GT(psnr,
              testing::Psnr(frames[(k + 1) % kFrameCount], gif.frames[k]));
    EXPECT_GT(psnr, testing::Psnr(frames[(k + kFrameCount - 1) % kFrameCount],
                                  gif.frames[k]));
  }
  EXPECT_GT(total / kFrameCount, 33.0);
  EXPECT_EQ(Strays(dir.path(), {"pano.jpg.thumbnail.gif"}),
            std::vector<std::string>{});
  // Created like any new file: readable by all under the usual umask.
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
}

TEST(GifRoundTripTest, ReplacesALinkAtThePathWithoutFollowingIt) {
  TempDir dir;
  const std::string target = dir.File("precious.txt");
  std::ofstream(target) << "keep me";
  const std::string path = dir.File("out.gif");
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  Handles handles(std::vector<cv::Mat>{SampleFrames()[0]});
  ASSERT_NE(imgctl::WriteAnimatedGif(path.c_str(), handles.get().data(), 1, 10),
            0);
  EXPECT_EQ(testing::ReadFileBytes(target), "keep me");
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_TRUE(testing::ReadGif(path).ok);
}

// Writes that must fail, leaving no file and no temporary file.
struct FailureCase {
  const char* name;
  std::function<std::string(const TempDir&)> path;  // the output path
  std::function<void(std::vector<imgctl::BitmapHandle>&)> spoil;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class GifWriteFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(GifWriteFailureTest, ReturnsZeroAndLeavesNothingBehind) {
  TempDir dir;
  std::ofstream(dir.File("earlier.gif")) << "an earlier thumbnail";
  const std::string path = GetParam().path(dir);
  Handles handles(std::vector<cv::Mat>{SampleFrames()[0], SampleFrames()[1]});
  std::vector<imgctl::BitmapHandle> list = handles.get();
  if (GetParam().spoil) GetParam().spoil(list);
  EXPECT_EQ(imgctl::WriteAnimatedGif(path.c_str(), list.data(),
                                     static_cast<int>(list.size()), 10),
            0);
  EXPECT_EQ(testing::ReadFileBytes(dir.File("earlier.gif")),
            "an earlier thumbnail");
  EXPECT_EQ(Strays(dir.path(), {"earlier.gif", "sub"}),
            std::vector<std::string>{});
}

imgctl::Bitmap* Foreign() {
  static int not_a_bitmap;
  return reinterpret_cast<imgctl::Bitmap*>(&not_a_bitmap);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GifWriteFailureTest,
    ::testing::Values(
        FailureCase{"MissingDirectory",
                    [](const TempDir& d) { return d.File("none/out.gif"); },
                    {}},
        FailureCase{"UnwritableDirectory",
                    [](const TempDir&) { return std::string("/proc/out.gif"); },
                    {}},
        FailureCase{"DirectoryAtPath",
                    [](const TempDir& d) {
                      fs::create_directory(d.File("sub"));
                      return d.File("sub");
                    },
                    {}},
        FailureCase{"EarlierFileKeptOnBadHandle",
                    [](const TempDir& d) { return d.File("earlier.gif"); },
                    [](auto& h) { h[1] = nullptr; }},
        FailureCase{"ForeignHandle",
                    [](const TempDir& d) { return d.File("out.gif"); },
                    [](auto& h) { h[0] = Foreign(); }},
        FailureCase{"NoFrames",
                    [](const TempDir& d) { return d.File("out.gif"); },
                    [](auto& h) { h.clear(); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ImgctlTest, FramesOfDifferentSizesAreRefused) {
  TempDir dir;
  Handles handles(
      std::vector<cv::Mat>{cv::Mat(66, 88, CV_8UC3, cv::Scalar(1, 2, 3)),
                           cv::Mat(60, 88, CV_8UC3, cv::Scalar(1, 2, 3))});
  EXPECT_EQ(imgctl::WriteAnimatedGif(dir.File("x.gif").c_str(),
                                     handles.get().data(), 2, 10),
            0);
}

TEST(ImgctlTest, CreateBitmapRefusesHeadersItCannotRead) {
  const uint8_t pixels[64] = {};
  auto make = [&](auto change) {
    imgctl::BitmapInfo info{};
    info.bmiHeader = {40, 2, 2, 1, 24, 0, 0, 0, 0, 0, 0};
    change(info.bmiHeader);
    return imgctl::CreateBitmap(&info, pixels);
  };
  auto ok = make([](auto&) {});
  EXPECT_NE(ok, nullptr);
  imgctl::ReleaseBitmap(ok);
  EXPECT_EQ(make([](auto& h) { h.biBitCount = 32; }), nullptr);
  EXPECT_EQ(make([](auto& h) { h.biCompression = 1; }), nullptr);
  EXPECT_EQ(make([](auto& h) { h.biPlanes = 2; }), nullptr);
  EXPECT_EQ(make([](auto& h) { h.biWidth = 0; }), nullptr);
  EXPECT_EQ(make([](auto& h) { h.biHeight = 0; }), nullptr);
  EXPECT_EQ(make([](auto& h) { h.biSize = 12; }), nullptr);
  EXPECT_EQ(make([](auto& h) { h.biWidth = 1 << 20, h.biHeight = 1 << 20; }),
            nullptr);
  EXPECT_EQ(imgctl::CreateBitmap(nullptr, pixels), nullptr);
  // Releasing null, foreign or released handles does nothing.
  imgctl::ReleaseBitmap(nullptr);
  imgctl::ReleaseBitmap(Foreign());
  imgctl::ReleaseBitmap(ok);
}

TEST(ImgctlTest, BottomUpAndTopDownBitmapsShowTheSameImage) {
  // 2x2: top row red, green; bottom row blue, white.
  const uint8_t bottom_up[16] = {255, 0, 0,   255, 255, 255, 0, 0,
                                 0,   0, 255, 0,   255, 0,   0, 0};
  const uint8_t top_down[16] = {0,   0, 255, 0,   255, 0,   0, 0,
                                255, 0, 0,   255, 255, 255, 0, 0};
  TempDir dir;
  for (int sign : {1, -1}) {
    imgctl::BitmapInfo info{};
    info.bmiHeader = {40, 2, 2 * sign, 1, 24, 0, 0, 0, 0, 0, 0};
    imgctl::BitmapHandle h =
        imgctl::CreateBitmap(&info, sign > 0 ? bottom_up : top_down);
    const std::string path = dir.File("t.gif");
    ASSERT_NE(imgctl::WriteAnimatedGif(path.c_str(), &h, 1, 10), 0);
    imgctl::ReleaseBitmap(h);
    const testing::DecodedGif gif = testing::ReadGif(path);
    ASSERT_EQ(gif.frames.size(), 1u);
    EXPECT_EQ(gif.frames[0].at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 255));
    EXPECT_EQ(gif.frames[0].at<cv::Vec3b>(0, 1), cv::Vec3b(0, 255, 0));
    EXPECT_EQ(gif.frames[0].at<cv::Vec3b>(1, 0), cv::Vec3b(255, 0, 0));
    EXPECT_EQ(gif.frames[0].at<cv::Vec3b>(1, 1), cv::Vec3b(255, 255, 255));
  }
}

// The code stream giflib's encoder writes for `indices` as one image of a
// GIF whose colour table has 2^bits entries: the image data's sub-blocks,
// joined.
std::vector<uint8_t> GiflibCodes(const std::vector<uint8_t>& indices,
                                 int bits) {
  std::vector<uint8_t> file;
  auto append = [](GifFileType* gif, const GifByteType* data, int length) {
    auto* out = static_cast<std::vector<uint8_t>*>(gif->UserData);
    out->insert(out->end(), data, data + length);
    return length;
  };
  int error = 0;
  GifFileType* gif = EGifOpen(&file, append, &error);
  ColorMapObject* map = GifMakeMapObject(1 << bits, nullptr);
  const int width =
      static_cast<int>(indices.size() <= 65535 ? indices.size() : 1000);
  const int height = static_cast<int>(indices.size()) / width;
  EXPECT_EQ(static_cast<size_t>(width) * height, indices.size());
  EXPECT_EQ(EGifPutScreenDesc(gif, width, height, 8, 0, map), GIF_OK);
  EXPECT_EQ(EGifPutImageDesc(gif, 0, 0, width, height, false, nullptr), GIF_OK);
  EXPECT_EQ(EGifPutLine(gif, const_cast<GifPixelType*>(indices.data()),
                        static_cast<int>(indices.size())),
            GIF_OK);
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
  // Header, screen, colour table, image descriptor, minimum code size.
  size_t at = 13 + 3 * (size_t{1} << bits) + 10;
  EXPECT_EQ(file[at], std::max(bits, 2));
  std::vector<uint8_t> codes;
  for (++at; file[at] != 0; at += file[at] + 1) {
    codes.insert(codes.end(), file.begin() + at + 1,
                 file.begin() + at + 1 + file[at]);
  }
  return codes;
}

// `count` frames of 88x66 noise drawn by cv::RNG(seed) from `distribution`
// with parameters a and b (as cv::RNG::fill takes them).
std::vector<cv::Mat> NoiseFrames(int count, uint64_t seed, int distribution,
                                 double a, double b) {
  std::vector<cv::Mat> frames(count);
  cv::RNG rng(seed);
  for (cv::Mat& f : frames) {
    f.create(66, 88, CV_8UC3);
    rng.fill(f, distribution, a, b);
  }
  return frames;
}

// Decodes an encoded animation, written to `path` first for giflib.
testing::DecodedGif DecodeEncoded(const std::vector<uint8_t>& bytes,
                                  const std::string& path) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return testing::ReadGif(path);
}

// RGBA copies of BGR frames, and views of them for the encoder.
struct RgbaCopies {
  explicit RgbaCopies(const std::vector<cv::Mat>& bgr) {
    pixels.reserve(bgr.size());
    for (const cv::Mat& f : bgr) {
      cv::cvtColor(f, pixels.emplace_back(), cv::COLOR_BGR2RGBA);
      views.push_back({f.cols, f.rows, pixels.back().ptr<uint8_t>()});
    }
  }
  std::vector<cv::Mat> pixels;
  std::vector<imgctl::RgbaFrame> views;
};

// The encoder's use of vector instructions changes nothing in the file: on
// the sample's frames, and on noise, where distance ties between palette
// entries are common.
TEST(GifEncodeTest, VectorExtensionsGiveTheSameBytes) {
  const std::vector<cv::Mat> noise =
      NoiseFrames(12, 7, cv::RNG::UNIFORM, 0, 256);
  TempDir dir;
  for (const auto* frames : {&SampleFrames(), &noise}) {
    Handles handles(*frames);
    std::string bytes[2];
    for (const bool extensions : {true, false}) {
      const ScopedVectorExtensions use(extensions);
      const std::string path = dir.File("x.gif");
      ASSERT_EQ(imgctl::WriteAnimatedGif(path.c_str(), handles.get().data(),
                                         static_cast<int>(frames->size()), 10),
                1);
      bytes[extensions] = testing::ReadFileBytes(path);
    }
    EXPECT_FALSE(bytes[0].empty());
    EXPECT_TRUE(bytes[0] == bytes[1]);
  }
}

// Whatever the lossy threshold, a pixel is shown no farther from its true
// colour (squared distance) than the nearest palette entry plus the
// threshold, or plus the bias for keeping the screen where that is larger.
// The palette is the file's colour table up to the transparent index.
class GifLossyBoundTest : public ::testing::TestWithParam<int> {};

TEST_P(GifLossyBoundTest, EveryPixelStaysWithinItsThreshold) {
  const std::vector<cv::Mat> noise =
      NoiseFrames(6, 11, cv::RNG::NORMAL, 128, 40);
  imgctl::EncodeOptions options;
  options.choose_per_input = false;
  options.lossy_threshold = GetParam();
  TempDir dir;
  for (const auto* frames : {&SampleFrames(), &noise}) {
    const RgbaCopies rgba(*frames);
    const auto bytes = imgctl::EncodeGifAnimation(rgba.views, 10, options);
    ASSERT_TRUE(bytes);
    // The transparent index is in the second frame's control block.
    const uint8_t kControl[] = {0x21, 0xF9, 0x04};
    auto control = std::search(bytes->begin(), bytes->end(),
                               std::begin(kControl), std::end(kControl));
    control = std::search(control + 1, bytes->end(), std::begin(kControl),
                          std::end(kControl));
    ASSERT_LT(control + 6, bytes->end());
    const int entries = control[6];
    const auto gif = DecodeEncoded(*bytes, dir.File("bound.gif"));
    ASSERT_EQ(gif.frames.size(), frames->size());
    int worst_excess = INT32_MIN;
    for (size_t k = 0; k < frames->size(); ++k) {
      for (int y = 0; y < 66; ++y) {
        for (int x = 0; x < 88; ++x) {
          const cv::Vec3b s = (*frames)[k].at<cv::Vec3b>(y, x);
          auto distance = [&](int r, int g, int b) {
            return (s[2] - r) * (s[2] - r) + (s[1] - g) * (s[1] - g) +
                   (s[0] - b) * (s[0] - b);
          };
          int nearest = INT32_MAX;
          for (int i = 0; i < entries; ++i) {
            const uint8_t* c = bytes->data() + 13 + 3 * i;
            nearest = std::min(nearest, distance(c[0], c[1], c[2]));
          }
          const cv::Vec3b d = gif.frames[k].at<cv::Vec3b>(y, x);
          worst_excess =
              std::max(worst_excess, distance(d[2], d[1], d[0]) - nearest);
        }
      }
    }
    EXPECT_LE(worst_excess, std::max(GetParam(), options.keep_bias));
    // Without a threshold the bound is reached only by kept pixels.
    if (GetParam() == 0) {
      EXPECT_GE(worst_excess, 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Thresholds, GifLossyBoundTest,
                         ::testing::Values(0, 60, 300, 5000));

// Whether the GIF has frames that keep the screen: a transparent index in
// some frame's control block.
bool KeepsTheScreen(const std::vector<uint8_t>& gif) {
  const uint8_t kControl[] = {0x21, 0xF9, 0x04};
  for (auto at = gif.begin();;) {
    at = std::search(at, gif.end(), std::begin(kControl), std::end(kControl));
    if (gif.end() - at < 4) return false;
    if (at[3] & 1) return true;
    ++at;
  }
}

// Frames that repeat the screen keep it (a transparent index from the
// second frame on) when the choice is left to the encoder, and never when
// keeping the screen is switched off; either way the file shows the frames.
TEST(GifEncodeTest, KeepsTheScreenWhereFramesRepeatItUnlessSwitchedOff) {
  const std::vector<cv::Mat> still(
      12, NoiseFrames(1, 5, cv::RNG::UNIFORM, 0, 256)[0]);
  const RgbaCopies rgba(still);
  imgctl::EncodeOptions off;
  off.choose_per_input = false;
  off.keep_screen = false;
  const struct {
    imgctl::EncodeOptions options;
    bool keeps;
  } cases[] = {{imgctl::EncodeOptions{}, true}, {off, false}};
  TempDir dir;
  for (const auto& c : cases) {
    const auto bytes = imgctl::EncodeGifAnimation(rgba.views, 10, c.options);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(KeepsTheScreen(*bytes), c.keeps);
    const auto gif = DecodeEncoded(*bytes, dir.File("still.gif"));
    ASSERT_EQ(gif.frames.size(), still.size());
    // The last frame is shown as well as the first.
    EXPECT_GT(testing::Psnr(still.back(), gif.frames.back()),
              testing::Psnr(still[0], gif.frames[0]) - 0.5);
  }
}

// With no room for another thread, the animation is encoded on the calling
// thread alone, to the same bytes.
TEST(GifEncodeTest, NoThreadToBeHadEncodesOnTheCallingThread) {
  if (testing::kUnderAddressSanitizer) GTEST_SKIP() << "needs address space";
  const RgbaCopies rgba(SampleFrames());
  const std::vector<imgctl::RgbaFrame>& frames = rgba.views;
  const auto expected = imgctl::EncodeGifAnimation(frames, 10);
  ASSERT_TRUE(expected);
  const int status = testing::RunWhereNoThreadCanStart([&] {
    const auto bytes = imgctl::EncodeGifAnimation(frames, 10);
    return bytes && *bytes == *expected ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
}

#if GLOBESPIN_SERIAL_OPENMP_IN_USE
// The program's own OpenMP entry point (which the quantiser's regions bind
// to: see PlatformTest) runs a region's body once, on the calling thread.
TEST(SerialOpenMpTest, ParallelRegionsRunOnceOnTheCallingThread) {
  struct Region {
    int runs = 0;
    std::thread::id thread;
  } region;
  GOMP_parallel(
      [](void* data) {
        auto* r = static_cast<Region*>(data);
        ++r->runs;
        r->thread = std::this_thread::get_id();
      },
      &region, 4, 0);
  EXPECT_EQ(region.runs, 1);
  EXPECT_EQ(region.thread, std::this_thread::get_id());
}
#endif  // GLOBESPIN_SERIAL_OPENMP_IN_USE

TEST(LzwEncoderTest, WritesTheCodeStreamGiflibWrites) {
  std::mt19937 random(7);
  auto noise = [&](size_t n, int colours) {
    std::vector<uint8_t> v(n);
    for (auto& x : v) x = static_cast<uint8_t>(random() % colours);
    return v;
  };
  // Long runs grow strings up to the longest codes; noise over 256 colours
  // fills the table many times over (clear codes mid-image); 2-colour
  // images use the smallest code size.
  std::vector<uint8_t> runs(300000);
  for (size_t i = 0; i < runs.size(); ++i) runs[i] = (i / 5000) % 3;
  std::vector<uint8_t> ramp(60000);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = (i * 7 / 13) % 200;
  const struct {
    const char* name;
    std::vector<uint8_t> indices;
    int bits;
  } cases[] = {
      {"one pixel", {3}, 2},
      {"two colours", noise(5808, 2), 1},
      {"runs", runs, 2},
      {"noise 16", noise(100000, 16), 4},
      {"noise 256", noise(200000, 256), 8},
      {"ramp", ramp, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> ours;
    imgctl::LzwEncoder encoder(std::max(c.bits, 2));
    encoder.Start(&ours);
    for (uint8_t i : c.indices) encoder.Add(i);
    encoder.Finish();
    EXPECT_EQ(ours, GiflibCodes(c.indices, c.bits));
  }
}

}  // namespace
}  // namespace globespin

namespace globespin {
namespace {

// Runs `write` in a child process set up as the program sets itself up;
// the child exits with what `write` returns.
pid_t StartWriter(const std::function<int()>& write) {
  const pid_t child = fork();
  if (child == 0) {
    imgctl::RemoveTemporaryFileOnSignals();
    _exit(write());
  }
  return child;
}

// Whether process `pid` holds an unnamed file open in `dir`.
bool HoldsUnnamedFileIn(pid_t pid, const std::string& dir) {
  std::error_code ignored;
  for (const auto& e : fs::directory_iterator(
           "/proc/" + std::to_string(pid) + "/fd", ignored)) {
    const std::string target = fs::read_symlink(e.path(), ignored).string();
    if (target.starts_with(dir + "/") && target.ends_with(" (deleted)")) {
      return true;
    }
  }
  return false;
}

class AtomicFileSignalTest : public ::testing::TestWithParam<int> {};

TEST_P(AtomicFileSignalTest, EndingTheWriterMidWriteLeavesNoFile) {
  TempDir dir;
  const std::string path = dir.File("out.gif");
  const pid_t child = StartWriter([&] {
    // Long enough a write to be caught in the middle, from zero pages that
    // are never touched before.
    const size_t size = size_t{1} << 28;
    void* data =
        mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    imgctl::WriteFileAtomically(path.c_str(), static_cast<uint8_t*>(data),
                                size);
    return 0;
  });
  ASSERT_GE(child, 0);
  // Wait until the file is being written, then end the writer.
  bool seen = false;
  for (int i = 0; i < 10000 && !seen; ++i) {
    seen = HoldsUnnamedFileIn(child, dir.path());
    if (!seen) usleep(1000);
  }
  kill(child, GetParam());
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == GetParam());
  EXPECT_EQ(Strays(dir.path(), {}), std::vector<std::string>{});
}

// SIGKILL cannot be caught: nothing but the file being unnamed helps there.
INSTANTIATE_TEST_SUITE_P(Signals, AtomicFileSignalTest,
                         ::testing::Values(SIGTERM, SIGINT, SIGKILL),
                         [](const auto& info) {
                           return std::string(sigabbrev_np(info.param));
                         });

// The permission bits a replaced file keeps, and those a new file gets.
TEST(AtomicFileTest, AReplacedFileKeepsItsModeAndANewOneFollowsTheUmask) {
  struct Case {
    const char* name;
    int existing_mode;  // -1: no file at the path
    mode_t umask;
    mode_t expected;
  };
  for (const Case& c :
       {Case{"private", 0600, 022, 0600}, Case{"read-only", 0444, 022, 0444},
        Case{"group-writable", 0664, 077, 0664},
        Case{"new under 022", -1, 022, 0644},
        Case{"new under 077", -1, 077, 0600}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("out.gif");
    if (c.existing_mode >= 0) {
      std::ofstream(path) << "old";
      ASSERT_EQ(chmod(path.c_str(), static_cast<mode_t>(c.existing_mode)), 0);
    }
    const mode_t saved = umask(c.umask);
    const uint8_t data[] = {1, 2, 3};
    EXPECT_TRUE(imgctl::WriteFileAtomically(path.c_str(), data, sizeof data));
    umask(saved);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.expected);
    EXPECT_EQ(st.st_size, 3);
    EXPECT_EQ(Strays(dir.path(), {"out.gif"}), std::vector<std::string>{});
  }
}

TEST(AtomicFileTest, RootKeepsTheOwnerAndGroupOfAReplacedFile) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give files away";
  TempDir dir;
  const std::string path = dir.File("out.gif");
  std::ofstream(path) << "old";
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  const uint8_t data[] = {1, 2, 3};
  EXPECT_TRUE(imgctl::WriteFileAtomically(path.c_str(), data, sizeof data));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_size, 3);
}

TEST(AtomicFileTest, AFileSizeLimitFailsTheWriteCleanly) {
  TempDir dir;
  const std::string path = dir.File("out.gif");
  const pid_t child = StartWriter([&] {
    const rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    std::vector<uint8_t> data(100000, 7);
    return imgctl::WriteFileAtomically(path.c_str(), data.data(), data.size())
               ? 0
               : 3;
  });
  ASSERT_GE(child, 0);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
  EXPECT_EQ(Strays(dir.path(), {}), std::vector<std::string>{});
}

}  // namespace
}  // namespace globespin
