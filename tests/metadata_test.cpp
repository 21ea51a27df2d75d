// The GPano properties of XMP packets and what they make of a run: the
// parse (namespaces, both forms, hostile packets), the placement's rules
// (validity, scaling, rounding), the heading, and the rows of a placed
// image.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "load/placement.h"
#include "metadata/gpano.h"
#include "metadata/xmp.h"
#include "tests/support/metadata_files.h"

namespace globespin {
namespace {

using testing::CropProperties;
using testing::GpanoPacket;
using testing::Properties;
using P = GpanoProperty;

constexpr char kRdf[] = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
// The trailing slash is part of the name. A case below binds the same text without it and expects
// no value, so matching has to be exact and not by prefix.
constexpr char kGpano[] = "http://ns.google.com/photos/1.0/panorama/";

// A packet around `body`, with rdf bound.
std::string Around(const std::string& body) {
  // Only x and rdf are bound here, so a body that uses a GPano prefix has to declare it itself.
  // The first literal is made a std::string because two character pointers cannot be added.
  return std::string(
             "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
             "xmlns:rdf=\"") +
         kRdf + "\">" + body + "</rdf:RDF></x:xmpmeta>";
}

// The properties are matched by their namespace, in either form; the first
// value each is given wins; only what stands on or directly in an
// rdf:Description counts.
TEST(XmpTest, GpanoPropertiesAreReadByTheirNamespaceInEitherForm) {
  // Holds its own double quotes, so a case can write xmlns:G= and append it directly.
  const std::string ns = std::string("\"") + kGpano + "\"";
  // An expected nullopt means the property was not found; an expected empty string means it was
  // found but has no usable text, as for the element that holds other elements. The text is
  // expected raw: the elements case keeps its leading space and newline, and trimming is left to
  // the step that turns text into numbers.
  const struct {
    const char* name;
    std::string packet;
    std::optional<std::string> width;  // FullPanoWidthPixels
    std::optional<std::string> left;   // CroppedAreaLeftPixels
  } cases[] = {
      {"attributes", GpanoPacket({{"FullPanoWidthPixels", "4338"}}), "4338",
       std::nullopt},
      {"elements", GpanoPacket({{"FullPanoWidthPixels", " 4338\n"}}, true),
       " 4338\n", std::nullopt},
      {"another prefix",
       GpanoPacket({{"FullPanoWidthPixels", "7"}}, false, "p"), "7",
       std::nullopt},
      {"the default namespace",
       Around("<rdf:Description><FullPanoWidthPixels xmlns=" + ns +
              ">9</FullPanoWidthPixels></rdf:Description>"),
       "9", std::nullopt},
      {"the GPano prefix bound to another namespace",
       Around("<rdf:Description xmlns:GPano=\"http://example.com/\" "
              "GPano:FullPanoWidthPixels=\"5\"/>"),
       std::nullopt, std::nullopt},
      {"the namespace without a prefix's binding",
       Around("<rdf:Description xmlns:GPano=\"http://ns.google.com/photos/"
              "1.0/panorama\" GPano:FullPanoWidthPixels=\"5\"/>"),
       std::nullopt, std::nullopt},
      {"two descriptions share the properties",
       Around("<rdf:Description xmlns:G=" + ns +
              " G:FullPanoWidthPixels=\"1\"/><rdf:Description xmlns:G=" + ns +
              " G:CroppedAreaLeftPixels=\"2\"/>"),
       "1", "2"},
      {"a second description gives a property again: the first wins",
       Around("<rdf:Description xmlns:G=" + ns +
              "><G:FullPanoWidthPixels>1</G:FullPanoWidthPixels>"
              "</rdf:Description><rdf:Description xmlns:G=" +
              ns + " G:FullPanoWidthPixels=\"2\"/>"),
       "1", std::nullopt},
      {"an attribute, then the same property as an element",
       Around("<rdf:Description xmlns:G=" + ns +
              " G:FullPanoWidthPixels=\"3\"><G:FullPanoWidthPixels>4"
              "</G:FullPanoWidthPixels></rdf:Description>"),
       "3", std::nullopt},
      {"not in a description",
       Around("<x:other xmlns:G=" + ns +
              " G:FullPanoWidthPixels=\"1\"><G:CroppedAreaLeftPixels>2"
              "</G:CroppedAreaLeftPixels></x:other>"),
       std::nullopt, std::nullopt},
      {"an element holding elements has no text",
       Around("<rdf:Description xmlns:G=" + ns +
              "><G:FullPanoWidthPixels>1<b>2</b>3</G:FullPanoWidthPixels>"
              "</rdf:Description>"),
       "", std::nullopt},
      {"zero bytes after the packet",
       GpanoPacket({{"FullPanoWidthPixels", "8"}}) + std::string(5, '\0'), "8",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const GpanoValues values = ReadGpanoValues(c.packet);
    // Finding no property is not a failure to parse: the cases that expect no width at all still
    // have to report kOk.
    ASSERT_EQ(values.status, XmpStatus::kOk);
    EXPECT_EQ(values[P::kFullPanoWidthPixels], c.width);
    EXPECT_EQ(values[P::kCroppedAreaLeftPixels], c.left);
  }
}

// A packet that does not parse whole gives no value: not well-formed, a
// document type declaration (entities, however few or many), nesting too
// deep, a broken encoding.
TEST(XmpTest, HostilePacketsGiveNoValues) {
  const std::string value = " G:FullPanoWidthPixels=\"1\"";
  // A complete, valid property. In the undeclared entity, nesting and broken UTF-8 cases it stands
  // ahead of the fault, so a reader that kept what it had gathered before the error would fail the
  // check for empty values.
  const std::string description =
      std::string("<rdf:Description xmlns:G=\"") + kGpano + "\"" + value + "/>";
  // Ten entities, each ten references to the one before: 10^10 bytes.
  std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY a \"aaaaaaaaaa\">";
  // Entity a holds 10 bytes; b refers to it ten times and would expand to 100, c to 1000, and each
  // further letter up to k multiplies by ten again. The text of the packet itself stays small.
  for (char e = 'b'; e <= 'k'; ++e) {
    std::string references;
    for (int i = 0; i < 10; ++i)
      references += std::string("&") + char(e - 1) + ";";
    laughs += std::string("<!ENTITY ") + e + " \"" + references + "\">";
  }
  // One reference to k is enough to ask for the whole expansion. The property comes before it, and
  // the expected status is the one for the declaration, not one for running out of space.
  laughs += "]>" + Around(description + "<x:a>&k;</x:a>");
  // Elements `depth` deep below x:n, itself three deep.
  auto deep = [&](int depth) {
    // Each opening tag gets its closing tag, so the packet is well-formed at any depth and the
    // nesting alone can be what is refused.
    std::string open, close;
    for (int i = 0; i < depth; ++i) {
      open += "<a>";
      close += "</a>";
    }
    return Around(description + "<x:n>" + open + close + "</x:n>");
  };
  // The status tells the causes apart. An entity used without a declaration is merely malformed,
  // while a document type declaration is refused as such even when it declares nothing. With x:n
  // at level 3, kMaxXmpDepth - 2 elements below it reach one level past the limit. The
  // million-deep packet is about 7 MiB of tags, enough to exhaust the stack of a reader that
  // recursed without a bound. In the UTF-8 case, C3 opens a two-byte sequence and 28 cannot
  // continue it.
  const struct {
    const char* name;
    std::string packet;
    XmpStatus status;
  } cases[] = {
      {"unclosed", Around(description).substr(0, 120), XmpStatus::kMalformed},
      {"empty", "", XmpStatus::kMalformed},
      {"text only", "4338", XmpStatus::kMalformed},
      {"an undeclared entity", Around(description + "&lol;"),
       XmpStatus::kMalformed},
      {"a document type declaration", "<!DOCTYPE x>" + Around(description),
       XmpStatus::kDoctype},
      {"a billion laughs", laughs, XmpStatus::kDoctype},
      {"an external entity",
       "<!DOCTYPE x [<!ENTITY e SYSTEM \"/etc/passwd\">]>" +
           Around(description + "&e;"),
       XmpStatus::kDoctype},
      {"nested deeper than the limit", deep(kMaxXmpDepth - 2),
       XmpStatus::kTooDeep},
      {"nested a million deep", deep(1 << 20), XmpStatus::kTooDeep},
      {"invalid UTF-8", Around(description + "<x:a>\xC3\x28</x:a>"),
       XmpStatus::kMalformed},
      {"a packet that says UTF-16 and is not",
       "<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + Around(description),
       XmpStatus::kMalformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const GpanoValues values = ReadGpanoValues(c.packet);
    EXPECT_EQ(values.status, c.status);
    // Goes over every property's slot, not just the width the packets set, so a partly filled
    // result fails too.
    for (const auto& v : values.values) EXPECT_FALSE(v.has_value());
  }
  // At the limit the packet is read.
  EXPECT_EQ(ReadGpanoValues(deep(kMaxXmpDepth - 3)).status, XmpStatus::kOk);
}

// Goes through packet text and the parser instead of filling a reading by hand, so the rule tests
// below also cover how values arrive as strings.
GpanoReading ReadingOf(const Properties& properties) {
  ImageMetadata metadata;
  metadata.xmp = GpanoPacket(properties);
  return ReadGpano(metadata);
}

// Works on its own copy, so phone stays as it was and calls can be nested to change several
// values. A value replaces the text of the first property with that name; nullopt removes the
// property. A name that is not in the list changes nothing, so a misspelt one would leave a case
// testing the unaltered properties.
Properties With(Properties properties, const std::string& name,
                const std::optional<std::string>& value) {
  for (auto it = properties.begin(); it != properties.end(); ++it) {
    if (it->first != name) continue;
    if (value) {
      it->second = *value;
    } else {
      properties.erase(it);
    }
    // Needed after the erase, which leaves the iterator unusable; the loop must not advance it.
    break;
  }
  return properties;
}

// The placement's rules: every value present and whole, sizes above 0,
// left and top not below 0, a resized copy's values scaled (rounded half
// away from zero), and the result fitting the file; the property at fault
// is named.
TEST(GpanoTest, APlacementIsUsedOnlyWhenItsValuesAreValid) {
  // A phone's 306-degree sphere: 3687 of 4338 columns, at column 650.
  const Properties phone = CropProperties(4338, 2169, 3687, 1550, 650, 300);
  // Equal to the cropped area in phone, so these cases scale by 1 and the expected placement
  // repeats the stored numbers.
  const cv::Size phone_size(3687, 1550);
  // 2147483648, one more than a signed 32-bit integer holds.
  const std::string huge = std::to_string(int64_t{1} << 31);
  // A placement lists full width, full height, left, top; CropProperties puts the cropped width
  // and height between the full size and left. Horizontal values scale by file width over cropped
  // width, vertical ones by file height over cropped height. In the wrapping case 900 + 800 passes
  // 1000, so the image covers columns 900 to 999 and then 0 to 699. The case of halves rules out
  // rounding to even, which would give 2, 4 and 0 for full width, full height and top.
  const struct {
    const char* name;
    cv::Size file;
    Placement placement;
    Properties properties;
  } placed[] = {
      {"as stored", phone_size, {4338, 2169, 650, 300}, phone},
      {"wrapping round",
       {800, 500},
       {1000, 500, 900, 0},
       CropProperties(1000, 500, 800, 500, 900, 0)},
      {"white space and signs",
       phone_size,
       {4338, 2169, 650, 300},
       With(With(phone, "CroppedAreaLeftPixels", " +650\n"),
            "CroppedAreaTopPixels", "\t300 ")},
      // Half the size: 4338 / 2 = 2169, 650 / 2 = 325, 2169 / 2 = 1084.5
      // (rounded up), 300 / 2 = 150.
      {"a copy at half the size",
       {1843, 775},
       {2169, 1085, 325, 150},
       CropProperties(4338, 2169, 3686, 1550, 650, 300)},
      // 3 x 2 / 4 = 1.5 -> 2; 5 x 2 / 4 = 2.5 -> 3; 9 x 3 / 6 = 4.5 -> 5;
      // 1 x 3 / 6 = 0.5 -> 1.
      {"halves away from zero",
       {2, 3},
       {3, 5, 2, 1},
       CropProperties(5, 9, 4, 6, 3, 1)},
      {"the whole panorama",
       {640, 320},
       {640, 320, 0, 0},
       CropProperties(640, 320, 640, 320, 0, 0)},
      // Valid as GPano; the admission holds it to the ceiling.
      {"a full panorama 2^31 wide",
       phone_size,
       {uint64_t{1} << 31, 2169, 650, 300},
       With(phone, "FullPanoWidthPixels", huge)},
  };
  for (const auto& c : placed) {
    SCOPED_TRACE(c.name);
    const PlacementChoice choice =
        ChoosePlacement(ReadingOf(c.properties), uint64_t(c.file.width),
                        uint64_t(c.file.height));
    EXPECT_EQ(choice.reason, PlacementReason::kPlaced);
    EXPECT_EQ(choice.placement, c.placement);
  }
  // A fault in one value names its property; a misfit between several values, or no GPano values
  // to place by, names none. A negative size counts as not positive, while kNegative is for left
  // and top. The lowest 64-bit number still parses, so it is refused for its sign and not as
  // unreadable. Rows do not wrap: 101 + 300 = 401 is past a height of 400. Columns do, but left
  // must be a real column, and 800 is one past the last of 800.
  const struct {
    const char* name;
    PlacementReason reason;
    std::optional<P> property;
    Properties properties;
    // Matches phone's cropped area, so a case that alters one value needs no file size; the misfit
    // cases give their own, equal to their cropped area.
    cv::Size file = {3687, 1550};
  } refused[] = {
      {"no GPano",
       PlacementReason::kNoGpano,
       std::nullopt,
       {{"ProjectionType", "equirectangular"}}},
      {"a value missing", PlacementReason::kIncomplete,
       P::kCroppedAreaTopPixels,
       With(phone, "CroppedAreaTopPixels", std::nullopt)},
      {"fractional", PlacementReason::kNotWhole, P::kFullPanoWidthPixels,
       With(phone, "FullPanoWidthPixels", "4338.5")},
      {"a whole number written with a fraction", PlacementReason::kNotWhole,
       P::kFullPanoHeightPixels, With(phone, "FullPanoHeightPixels", "2169.0")},
      {"not a number", PlacementReason::kNotWhole, P::kCroppedAreaLeftPixels,
       With(phone, "CroppedAreaLeftPixels", "left")},
      {"empty", PlacementReason::kNotWhole, P::kCroppedAreaLeftPixels,
       With(phone, "CroppedAreaLeftPixels", "")},
      {"beyond 64 bits", PlacementReason::kNotWhole, P::kFullPanoWidthPixels,
       With(phone, "FullPanoWidthPixels", "99999999999999999999")},
      {"a size of 0", PlacementReason::kNotPositive,
       P::kCroppedAreaImageWidthPixels,
       With(phone, "CroppedAreaImageWidthPixels", "0")},
      {"a negative size", PlacementReason::kNotPositive,
       P::kFullPanoHeightPixels, With(phone, "FullPanoHeightPixels", "-2169")},
      {"a negative left", PlacementReason::kNegative, P::kCroppedAreaLeftPixels,
       With(phone, "CroppedAreaLeftPixels", "-1")},
      {"the lowest 64-bit top", PlacementReason::kNegative,
       P::kCroppedAreaTopPixels,
       With(phone, "CroppedAreaTopPixels", "-9223372036854775808")},
      {"wider than the full width",
       PlacementReason::kDoesNotFit,
       std::nullopt,
       CropProperties(800, 400, 900, 400, 0, 0),
       {900, 400}},
      {"below the full height",
       PlacementReason::kDoesNotFit,
       std::nullopt,
       CropProperties(800, 400, 800, 300, 0, 101),
       {800, 300}},
      {"left at the full width",
       PlacementReason::kDoesNotFit,
       std::nullopt,
       CropProperties(800, 400, 400, 400, 800, 0),
       {400, 400}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const PlacementChoice choice =
        ChoosePlacement(ReadingOf(c.properties), uint64_t(c.file.width),
                        uint64_t(c.file.height));
    EXPECT_EQ(choice.reason, c.reason);
    EXPECT_EQ(choice.property, c.property);
  }
  // No packet, one over the bound, one that does not parse.
  ImageMetadata none;
  // The file size plays no part in these three checks, as the refusal comes from the state of the
  // packet.
  EXPECT_EQ(ChoosePlacement(ReadGpano(none), 100, 50).reason,
            PlacementReason::kNoXmp);
  // The same metadata, still without a packet: the flag alone has to change the reason from absent
  // to too large.
  none.xmp_dropped = true;
  EXPECT_EQ(ChoosePlacement(ReadGpano(none), 100, 50).reason,
            PlacementReason::kXmpTooLarge);
  ImageMetadata broken;
  broken.xmp = "<x:xmpmeta";
  EXPECT_EQ(ChoosePlacement(ReadGpano(broken), 100, 50).reason,
            PlacementReason::kXmpUnreadable);
}

// h = InitialViewHeadingDegrees - PoseHeadingDegrees in [0, 360), whenever
// the values are numbers.
TEST(GpanoTest, TheHeadingIsTheInitialViewLessThePose) {
  // A missing pose counts as 0, but a missing initial view means there is no heading to apply.
  // Results are brought into one turn: 10 - 350 = -340, plus 360 is 20, and 720.5 less two turns
  // is 0.5. The last case has two valid numbers whose difference, 3.4e308, overflows to infinity;
  // the initial view is named for it. Refused cases still give 0 degrees.
  const struct {
    const char* name;
    std::optional<std::string> view, pose;
    HeadingReason reason;
    double degrees;
    std::optional<P> property = std::nullopt;
  } cases[] = {
      {"a quarter turn", "90", std::nullopt, HeadingReason::kApplied, 90},
      {"less the pose", "10", "350", HeadingReason::kApplied, 20},
      {"negative", "-90", "0", HeadingReason::kApplied, 270},
      {"over a turn, with a fraction", "720.5", std::nullopt,
       HeadingReason::kApplied, 0.5},
      {"an exponent", "1.8e2", "+45", HeadingReason::kApplied, 135},
      {"a whole turn", "360", "0", HeadingReason::kApplied, 0},
      {"negative zero", "-0", "0", HeadingReason::kApplied, 0},
      {"no initial view", std::nullopt, "30", HeadingReason::kNoInitialView, 0},
      {"not a number", "north", "0", HeadingReason::kNotANumber, 0,
       P::kInitialViewHeadingDegrees},
      {"infinite", "inf", "0", HeadingReason::kNotANumber, 0,
       P::kInitialViewHeadingDegrees},
      {"a pose that is not a number", "10", "NaN", HeadingReason::kNotANumber,
       0, P::kPoseHeadingDegrees},
      {"two signs", "+-10", "0", HeadingReason::kNotANumber, 0,
       P::kInitialViewHeadingDegrees},
      {"a hexadecimal number", "0x10", "0", HeadingReason::kNotANumber, 0,
       P::kInitialViewHeadingDegrees},
      {"a difference beyond a double", "1.7e308", "-1.7e308",
       HeadingReason::kNotANumber, 0, P::kInitialViewHeadingDegrees},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Properties properties;
    // An absent value leaves the property out of the packet altogether; writing it with empty text
    // would test a different thing.
    if (c.view) properties.emplace_back("InitialViewHeadingDegrees", *c.view);
    if (c.pose) properties.emplace_back("PoseHeadingDegrees", *c.pose);
    const HeadingChoice choice = ChooseHeading(ReadingOf(properties));
    EXPECT_EQ(choice.reason, c.reason);
    EXPECT_EQ(choice.property, c.property);
    // Compared exactly, as the inputs and results of the applied cases are all numbers a double
    // holds without rounding.
    EXPECT_EQ(choice.degrees, c.degrees);
    // Negative zero equals zero in the comparison above, so its sign needs a check of its own: -0
    // less 0 is still negative zero in floating point.
    EXPECT_FALSE(std::signbit(choice.degrees));
  }
}

// Rows given in order, one channel a pixel.
class CountingRows : public RowDecoder {
 public:
  CountingRows(int width, int height) : width_(width), height_(height) {}
  // The position moves even when the skip runs past the end, so an overrun shows in next_ as well
  // as in the status. Ending exactly at height_ is allowed.
  LoadStatus SkipRows(int count) override {
    next_ += count;
    skipped_ += count;
    return next_ <= height_ ? LoadStatus::kOk : LoadStatus::kLibraryError;
  }
  LoadStatus ReadRow(uint8_t* row) override {
    // Pixels start at 100 so that none can be mistaken for black padding. Every row looks the
    // same; which row was reached is told by next_, not by the pixels.
    for (int x = 0; x < width_; ++x) row[x] = static_cast<uint8_t>(100 + x);
    // Counts first and compares after: with a height of 2 the second read gives 2 and succeeds,
    // the third gives 3 and fails.
    return ++next_ <= height_ ? LoadStatus::kOk : LoadStatus::kLibraryError;
  }
  // Public so that the test can read them. next_ counts rows read and skipped together, skipped_
  // the skipped ones alone, which shows whether a skip was passed on or done by reading.
  int next_ = 0, skipped_ = 0;

 private:
  const int width_, height_;
};

// A placed image's rows: black above, below and beside it, its columns
// wrapping; skipping passes the image's own rows on to its decoder, which
// is read exactly to its end.
TEST(GpanoTest, PlacedRowsPadTheImageWithBlack) {
  CountingRows image(3, 2);
  // 3 x 2 at column 3, row 1 of 5 x 4: columns 3, 4, 0.
  PlacedRows placed(&image, {3, 2}, 1, {5, 4, 3, 1});
  // Filled with 7 so that a byte the padding fails to write shows up; a buffer of zeros would pass
  // as black.
  std::vector<uint8_t> row(5, 7);
  // Image columns 0 and 1 land on columns 3 and 4, and image column 2 wraps to column 0, which
  // gives 102 at the front.
  const std::vector<uint8_t> black(5, 0), wrapped = {102, 0, 0, 100, 101};
  ASSERT_EQ(placed.ReadRow(row.data()), LoadStatus::kOk);
  EXPECT_EQ(row, black);
  ASSERT_EQ(placed.ReadRow(row.data()), LoadStatus::kOk);
  EXPECT_EQ(row, wrapped);
  // Row 2 is the image's second row and row 3 is padding, so a skip of 2 here must become a skip
  // of 1 in the image.
  ASSERT_EQ(placed.SkipRows(2), LoadStatus::kOk);  // rows 2 and 3
  // One row read and one skipped bring the decoder to its height of 2, with nothing asked of it
  // beyond that.
  EXPECT_EQ(image.next_, 2);
  EXPECT_EQ(image.skipped_, 1);

  // The image sits on the last two rows, with no wrapping, so its end and the end of the full
  // picture coincide.
  CountingRows inner(2, 2);
  PlacedRows unwrapped(&inner, {2, 2}, 1, {5, 4, 1, 2});
  // Rows 0 and 1 are both padding, so the decoder must not be moved at all.
  ASSERT_EQ(unwrapped.SkipRows(2), LoadStatus::kOk);
  EXPECT_EQ(inner.next_, 0);
  ASSERT_EQ(unwrapped.ReadRow(row.data()), LoadStatus::kOk);
  EXPECT_EQ(row, (std::vector<uint8_t>{0, 100, 101, 0, 0}));
  // Row 3 is the image's last, so this skip has to reach the decoder and finish it.
  ASSERT_EQ(unwrapped.SkipRows(1), LoadStatus::kOk);
  EXPECT_EQ(inner.next_, 2);
  // Rows 2 + 2 = 4 just fit a height of 4; one row lower, 3 + 2 = 5 does not.
  EXPECT_TRUE(PlacementFits({5, 4, 1, 2}, 2, 2));
  EXPECT_FALSE(PlacementFits({5, 4, 1, 3}, 2, 2));
  // Guards the sum against wrapping: in 64 bits UINT64_MAX + 2 is 1, which would seem to fit a
  // height of 4. The huge full width is no obstacle here; top is what must be refused.
  EXPECT_FALSE(PlacementFits({UINT64_MAX, 4, 1, UINT64_MAX}, 2, 2));
}

}  // namespace
}  // namespace globespin
