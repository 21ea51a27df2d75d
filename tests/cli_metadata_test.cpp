// --gpano and --srgb end to end: the JSON record says what each applied, a
// batch gives each file what a run of it alone gives, and every file of the
// hostile metadata table ends with its line and codes, silently, within 300
// MB of address space.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/metadata_files.h"
#include "tests/support/program_runs.h"
#include "tests/support/test_util.h"

namespace globespin {
namespace {

using testing::ChildRun;
using testing::CropProperties;
using testing::GpanoPacket;
using testing::Properties;
using testing::ReadFileBytes;
using testing::RunGlobespin;
using testing::SortedLines;
using testing::TempDir;
using testing::WriteText;

// The record without its time, which varies.
std::string Untimed(const std::string& record) {
  static const std::regex time(R"(,"milliseconds":[0-9]+\.[0-9])");
  return std::regex_replace(record, time, "");
}

// The record of each file says what the options did: the placement used
// or why none, the heading, the profile converted from or why none.
TEST(MetadataCliTest, TheRecordSaysWhatWasApplied) {
  TempDir dir;
  const cv::Mat image = testing::SyntheticPanorama({400, 200}, 5);
  // Not twice as wide as high: placed, it needs no warning.
  Properties placed = CropProperties(800, 400, 400, 150, 700, 100);
  placed.emplace_back("InitialViewHeadingDegrees", "-22.5");
  WriteText(dir.File("placed.jpg"),
            testing::JpegWith(image.rowRange(0, 150), GpanoPacket(placed),
                              testing::AdobeRgbProfile()));
  WriteText(dir.File("negative.png"),
            testing::PngWith(
                image, GpanoPacket(CropProperties(800, 400, 400, 200, -1, 0)),
                testing::TabulatedSrgbProfile()));
  WriteText(dir.File("plain.webp"), testing::WebpWith(image, "", ""));
  const ChildRun r =
      RunGlobespin(dir, {"--json", "-j", "1", "--gpano", "--srgb", "placed.jpg",
                         "negative.png", "plain.webp"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::vector<std::string> records;
  for (const std::string& line : SortedLines(r.out)) {
    records.push_back(std::regex_replace(
        Untimed(line), std::regex(R"("bytes":[0-9]+)"), R"("bytes":N)"));
  }
  auto start = [](const std::string& name, const std::string& format) {
    return R"({"path":")" + name +
           R"(","status":0,"code":"generated","line":"generated image()" +
           name + R"(.thumbnail.gif).","format":")" + format +
           R"(","outputs":[")" + name +
           R"(.thumbnail.gif"],"bytes":N,"warnings":[])";
  };
  EXPECT_EQ(
      records,
      (std::vector<std::string>{
          start("negative.png", "PNG") +
              R"(,"placement":{"code":"negative",)"
              R"("property":"CroppedAreaLeftPixels"},)"
              R"("heading":{"code":"no_initial_view"},)"
              R"x("colour":{"code":"srgb","profile":"sRGB IEC61966-2.1 (test)"}})x",
          start("placed.jpg", "JPEG") +
              R"(,"placement":{"code":"placed","full_width":800,)"
              R"("full_height":400,"left":700,"top":100},)"
              R"("heading":{"code":"applied","degrees":337.5},)"
              R"("colour":{"code":"converted",)"
              R"x("profile":"Adobe RGB primaries (test)"}})x",
          start("plain.webp", "WebP") + R"(,"placement":{"code":"no_xmp"},)"
                                        R"("heading":{"code":"no_xmp"},)"
                                        R"("colour":{"code":"no_profile"}})",
      }));
  // Without the option, the same file is not twice as wide as high.
  const ChildRun plain = RunGlobespin(dir, {"--json", "placed.jpg"});
  EXPECT_NE(plain.out.find(R"("warnings":["not_two_to_one"])"),
            std::string::npos)
      << plain.out;
}

// A batch of several files, on several threads, writes for each the bytes
// a run of that file alone writes with the same options.
TEST(MetadataCliTest, ABatchGivesEachFileWhatARunOfItAloneGives) {
  TempDir batch, single;
  const std::vector<std::string> options = {"--gpano", "--srgb", "--format",
                                            "gif,webp", "--poster"};
  std::vector<std::string> names;
  for (int i = 0; i < 4; ++i) {
    const cv::Mat image = testing::SyntheticPanorama({400, 200}, 30 + i);
    const std::string name = "p" + std::to_string(i) + ".jpg";
    Properties crop = CropProperties(800 + 80 * i, 400, 400, 200, 600, 60);
    crop.emplace_back("InitialViewHeadingDegrees", std::to_string(40 * i));
    const std::string bytes =
        testing::JpegWith(image, i == 3 ? "" : GpanoPacket(crop),
                          i % 2 ? testing::AdobeRgbProfile() : "");
    WriteText(batch.File(name), bytes);
    WriteText(single.File(name), bytes);
    names.push_back(name);
  }
  std::vector<std::string> args = options;
  args.insert(args.end(), {"--quiet", "-j", "3"});
  args.insert(args.end(), names.begin(), names.end());
  ASSERT_EQ(RunGlobespin(batch, args).status, 0);
  for (const std::string& name : names) {
    std::vector<std::string> alone = options;
    alone.push_back(name);
    ASSERT_EQ(RunGlobespin(single, alone).status, 0);
    for (const char* suffix :
         {".thumbnail.gif", ".thumbnail.webp", ".thumbnail.png"}) {
      EXPECT_FALSE(ReadFileBytes(single.File(name + suffix)).empty());
      EXPECT_EQ(ReadFileBytes(batch.File(name + suffix)),
                ReadFileBytes(single.File(name + suffix)))
          << name << suffix;
    }
  }
}

// `key`'s code in `record`, or "" when the record has no such object.
std::string CodeOf(const std::string& record, const std::string& key) {
  const std::regex code("\"" + key + "\":\\{\"code\":\"([a-z_]+)\"");
  std::smatch match;
  return std::regex_search(record, match, code) ? match[1].str() : "";
}

// Every hostile file ends, within 300 MB of address space, with its line
// and its codes: used as stored, or refused with one of the program's
// lines; never a crash, a hang or a line on standard error.
TEST(MetadataCliTest, HostileMetadataEndsWithinItsBounds) {
  TempDir dir;
  for (const testing::HostileFile& file : testing::HostileMetadataFiles()) {
    SCOPED_TRACE(file.name);
    WriteText(dir.File(file.name), file.bytes);
    const ChildRun r = RunGlobespin(
        dir, {"--json", "--gpano", "--srgb", file.name}, testing::Prepared([] {
          if (testing::kUnderAddressSanitizer) return true;
          const rlim_t bytes = rlim_t{300} << 20;
          const rlimit limit{bytes, bytes};
          return setrlimit(RLIMIT_AS, &limit) == 0;
        }));
    EXPECT_EQ(r.status, file.code == "generated" ? 0 : 1) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("\"code\":\"" + file.code + "\""), std::string::npos)
        << r.out;
    EXPECT_EQ(CodeOf(r.out, "placement"), file.placement) << r.out;
    EXPECT_EQ(CodeOf(r.out, "colour"), file.colour) << r.out;
    std::filesystem::remove(dir.File(file.name));
  }
}

}  // namespace
}  // namespace globespin
