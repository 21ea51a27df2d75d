/*
 * Turns the result of one run into what the user reads: a closing line, an exit status, a reason,
 * warnings or a one-line JSON record. The wording sits in constant tables, and LineOf picks the
 * row that ClosingLine, ExitStatus, ReasonOf and JsonRecord share, so text and status cannot
 * disagree. FileLines joins these parts for a file of a batch; WriteFileLine prints them and falls
 * back to a fixed line when memory runs out. The functions at the end list the possible codes from
 * the same tables, so a new row shows up there by itself. Nothing here keeps state between calls.
 */
#include "app/outcome.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>
#include <utility>

#include "app/json_text.h"

namespace globespin::app {
namespace {

// Each outcome's closing line (a printf format taking one string: the
// output path, the pixel limit, the decode budget or the GIF's byte
// budget), its code in a JSON record and its exit status. An output that
// could not be written has its row's line and code instead
// (thumbnail/output_formats.h).
struct OutcomeLine {
  ThumbnailStatus status;
  // Holds at most one %s and no other conversion, because ClosingLine passes exactly one string; a
  // literal percent sign would have to be doubled.
  const char* format;
  const char* code;
  int exit_status;
};
// kOutputError has no row on purpose: LineOf takes its line and code from the output format that
// failed.
constexpr OutcomeLine kOutcomeLines[] = {
    {ThumbnailStatus::kDone, "generated image(%s).", "generated", 0},
    {ThumbnailStatus::kUnreadable, "LoadImage Error.", "unreadable", 1},
    {ThumbnailStatus::kTooSmall,
     "Image too small: at least 4x4 pixels are needed.", "too_small", 1},
    {ThumbnailStatus::kTooLarge,
     "Image too large: more than %s pixels (set GLOBESPIN_MAX_PIXELS to "
     "raise the limit).",
     "too_large", 1},
    {ThumbnailStatus::kTooShort, "Image data too short for its declared size.",
     "too_short", 1},
    {ThumbnailStatus::kOverBudget,
     "Image needs more than %s MB to decode (set GLOBESPIN_MAX_DECODE_MB to "
     "raise the limit).",
     "over_budget", 1},
    {ThumbnailStatus::kNoDecoder,
     "Image decoder plugin not found: reinstall globespin.", "no_decoder", 1},
    {ThumbnailStatus::kOutOfMemory, "Out of memory.", "out_of_memory", 1},
    {ThumbnailStatus::kNoDescriptors, "Too many open files.",
     "too_many_open_files", 1},
    {ThumbnailStatus::kProcessingError, "Image processing error.",
     "processing_error", 1},
    {ThumbnailStatus::kBadMaxPixels,
     "Invalid GLOBESPIN_MAX_PIXELS: a whole number from 1 to 1099511627776 "
     "is needed.",
     "bad_max_pixels", 1},
    {ThumbnailStatus::kBadMaxDecodeMegabytes,
     "Invalid GLOBESPIN_MAX_DECODE_MB: a whole number from 1 to 1048576 is "
     "needed.",
     "bad_max_decode_mb", 1},
    {ThumbnailStatus::kGifOverMaxBytes,
     "GIF does not fit in %s bytes, even at its fewest colours (raise "
     "--max-bytes).",
     "gif_over_max_bytes", 1},
};
// Being skipped is a flag of FileResult and not a ThumbnailStatus, so its code stands outside the
// table above.
constexpr char kSkippedCode[] = "skipped";

// The codes of what --gpano and --srgb did, in a JSON record.
constexpr std::pair<PlacementReason, const char*> kPlacementCodes[] = {
    {PlacementReason::kPlaced, "placed"},
    {PlacementReason::kNoXmp, "no_xmp"},
    {PlacementReason::kXmpTooLarge, "xmp_too_large"},
    {PlacementReason::kXmpUnreadable, "xmp_unreadable"},
    {PlacementReason::kNoGpano, "no_gpano"},
    {PlacementReason::kIncomplete, "incomplete"},
    {PlacementReason::kNotWhole, "not_whole"},
    {PlacementReason::kNotPositive, "not_positive"},
    {PlacementReason::kNegative, "negative"},
    {PlacementReason::kDoesNotFit, "does_not_fit"},
};
constexpr std::pair<HeadingReason, const char*> kHeadingCodes[] = {
    {HeadingReason::kApplied, "applied"},
    {HeadingReason::kNoXmp, "no_xmp"},
    {HeadingReason::kXmpTooLarge, "xmp_too_large"},
    {HeadingReason::kXmpUnreadable, "xmp_unreadable"},
    {HeadingReason::kNoInitialView, "no_initial_view"},
    {HeadingReason::kNotANumber, "not_a_number"},
};
constexpr std::pair<ColourReason, const char*> kColourCodes[] = {
    {ColourReason::kConverted, "converted"},
    {ColourReason::kSrgb, "srgb"},
    {ColourReason::kNoProfile, "no_profile"},
    {ColourReason::kProfileTooLarge, "profile_too_large"},
    {ColourReason::kGreyProfile, "grey_profile"},
    {ColourReason::kCmykProfile, "cmyk_profile"},
    {ColourReason::kOtherProfile, "other_profile"},
    {ColourReason::kUnopenable, "unopenable"},
    {ColourReason::kNoColourModule, "no_colour_module"},
};

// `"key":{"code":"CODE"` for `reason`'s row of `codes`, left open for
// more fields.
template <typename Reason, size_t N>
std::string OpenField(const char* key,
                      const std::pair<Reason, const char*> (&codes)[N],
                      Reason reason) {
  // Stays empty when no row matches, which still leaves the record valid JSON; a new enumerator
  // needs its row to be told apart.
  const char* code = "";
  for (const auto& [row, name] : codes) {
    if (row == reason) code = name;
  }
  // The leading comma relies on fields already standing before this one, as they do where
  // JsonRecord appends MetadataFields. The caller must add the closing brace.
  return ",\"" + std::string(key) + "\":{\"code\":\"" + code + "\"";
}

// The argument's type picks the overload. A plain int would not compile, since its conversions to
// uint64_t and to double rank the same.
std::string Number(uint64_t value) { return std::to_string(value); }
// The shortest decimal that reads back as `value`.
std::string Number(double value) {
  // The longest shortest-form double takes 24 characters (-1.7976931348623157e+308), so to_chars
  // cannot run out of room. It writes no terminator, hence the string is built from the range.
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

// The record's fields of what --gpano and --srgb did, each there once the
// run got that far.
std::string MetadataFields(const ThumbnailOutcome& outcome) {
  std::string fields;
  if (const auto& placement = outcome.placement) {
    fields += OpenField("placement", kPlacementCodes, placement->reason);
    // The rectangle is written only for a placement that succeeded; for other reasons the code,
    // and the property if one is set, have to explain the result.
    if (placement->reason == PlacementReason::kPlaced) {
      const Placement& p = placement->placement;
      fields += ",\"full_width\":" + Number(p.full_width) +
                ",\"full_height\":" + Number(p.full_height) +
                ",\"left\":" + Number(p.left) + ",\"top\":" + Number(p.top);
    }
    if (placement->property) {
      fields += ",\"property\":\"" +
                std::string(GpanoPropertyName(*placement->property)) + "\"";
    }
    fields += "}";
  }
  if (const auto& heading = outcome.heading) {
    fields += OpenField("heading", kHeadingCodes, heading->reason);
    if (heading->reason == HeadingReason::kApplied) {
      fields += ",\"degrees\":" + Number(heading->degrees);
    }
    if (heading->property) {
      fields += ",\"property\":\"" +
                std::string(GpanoPropertyName(*heading->property)) + "\"";
    }
    fields += "}";
  }
  if (const auto& colour = outcome.colour) {
    fields += OpenField("colour", kColourCodes, colour->reason);
    // The description is free text and goes through JsonString, unlike the codes, which are plain
    // words from the tables and need no escaping.
    if (!colour->description.empty()) {
      fields += ",\"profile\":" + JsonString(colour->description);
    }
    fields += "}";
  }
  return fields;
}

// The reasons a failure's system call gives (an errno value): its word;
// any other is a read error of the input or a write error of an output.
struct ErrnoReason {
  int error;
  const char* word;
};
// Several errors may share one word while strerror still tells them apart in the text: ENOENT and
// ENOTDIR are both not_found. EveryReason drops the repeats.
constexpr ErrnoReason kErrnoReasons[] = {
    {ENOENT, "not_found"},
    {ENOTDIR, "not_found"},
    {EACCES, "permission_denied"},
    {EPERM, "permission_denied"},
    {EROFS, "read_only_file_system"},
    {ENOSPC, "no_space"},
    {EDQUOT, "no_space"},
    {EISDIR, "is_a_directory"},
    {ENAMETOOLONG, "name_too_long"},
    {EFBIG, "file_too_large"},
    {EMFILE, "too_many_open_files"},
    {ENFILE, "too_many_open_files"},
    {ENOMEM, "out_of_memory"},
};
// These two are the fallbacks handed to OfErrno: an error without a row, such as EIO, becomes
// read_error for the input and write_error for an output.
constexpr char kReadError[] = "read_error";
constexpr char kWriteError[] = "write_error";
constexpr char kEncodeFailed[] = "encode_failed";
constexpr char kNoEncoder[] = "no_encoder";

// The reasons of a file that is no image read here, in the order they are
// told apart (ReasonOf).
constexpr char kNotRegularFile[] = "not_regular_file";
constexpr char kEmpty[] = "empty";
constexpr char kUnsupportedFormat[] = "unsupported_format";
constexpr char kDamaged[] = "damaged";
constexpr char kUnknownFormat[] = "unknown_format";

// The reason of a failed system call.
Reason OfErrno(int error, const char* otherwise) {
  for (const ErrnoReason& reason : kErrnoReasons) {
    if (reason.error == error) return {reason.word, std::strerror(error)};
  }
  return {otherwise, std::strerror(error)};
}

// What a file of type `type` (st_mode & S_IFMT) is, when not regular.
const char* KindOf(unsigned type) {
  // The caller has already ruled out regular files and type 0, so the default is left for types
  // that have no name here.
  switch (type) {
    case S_IFDIR:
      return "a directory";
    case S_IFIFO:
      return "a FIFO";
    case S_IFSOCK:
      return "a socket";
    case S_IFCHR:
      return "a character device";
    case S_IFBLK:
      return "a block device";
    default:
      return "a special file";
  }
}

// The reason of an input that could not be read as an image.
Reason UnreadableReason(const InputReport& input) {
  // The order of the tests matters: each one relies on those before it having failed. An open
  // error comes first, since it explains the failure better than any detail of the file.
  if (input.open_error != 0) return OfErrno(input.open_error, kReadError);
  // Type 0 means that no type was recorded, so it must not be reported as a special file.
  if (input.file_type != 0 && input.file_type != S_IFREG) {
    return {kNotRegularFile,
            std::string(KindOf(input.file_type)) + ", not a regular file"};
  }
  // The size counts only for a file known to be regular; with type 0 a size of zero proves nothing
  // and the tests go on to the format.
  if (input.file_type == S_IFREG && input.file_bytes == 0) {
    return {kEmpty, "an empty file"};
  }
  // A null format means that none was recognised. One that was recognised is either refused as a
  // kind or, in the next test, taken to be damaged.
  if (input.format && input.format_refused) {
    return {kUnsupportedFormat, std::string(input.format) + " is not read"};
  }
  if (input.format) {
    return {kDamaged, "damaged " + std::string(input.format) + " data"};
  }
  return {kUnknownFormat, "not an image format globespin reads"};
}

// "WxH pixels", or empty when the header was not read.
std::string PixelsOf(const InputReport& input) {
  if (input.width == 0) return "";
  return std::to_string(input.width) + "x" + std::to_string(input.height) +
         " pixels";
}

// The warning words, with the text of each (a printf format of the width
// and the height).
constexpr char kNotTwoToOne[] = "not_two_to_one";
// printf reads "%llux" as %llu followed by a plain x, so the text starts like "4096x2000 is not
// twice".
constexpr char kNotTwoToOneText[] =
    "%llux%llu is not twice as wide as high, as a whole 360-degree panorama "
    "is";

// The line of `outcome`, its code and its exit status.
OutcomeLine LineOf(const ThumbnailOutcome& outcome) {
  // The format's failure_line also ends up as ClosingLine's printf format, so the rule for percent
  // signs in kOutcomeLines holds for it too.
  if (outcome.status == ThumbnailStatus::kOutputError &&
      outcome.failed_output) {
    return {outcome.status, outcome.failed_output->failure_line,
            outcome.failed_output->failure_code, 1};
  }
  for (const OutcomeLine& line : kOutcomeLines) {
    if (line.status == outcome.status) return line;
  }
  return kOutcomeLines[std::size(kOutcomeLines) - 1];
}

}  // namespace

// Ends with its newline, unlike the formats in the table; JsonRecord and EveryOutcome remove that
// last character, so it must stay.
const char kSkippedLine[] = "skipped: its outputs are up to date.\n";

// Picks the one string the format may need, then formats twice: once to measure and once to write.
// The result always ends with a newline, so callers may drop the last character or insert before
// it without checking for an empty line.
std::string ClosingLine(const ThumbnailOutcome& outcome) {
  std::string argument;
  if (outcome.status == ThumbnailStatus::kDone) {
    // One run writes one file; a batch may write more, each named so.
    for (const std::string& path : outcome.written) {
      // The format supplies the outer "image(" and ")", so only the joints are added here: a.gif
      // and b.png give "generated image(a.gif) image(b.png)."
      argument += (argument.empty() ? "" : ") image(") + path;
    }
  } else if (outcome.status == ThumbnailStatus::kOverBudget) {
    argument = std::to_string(outcome.max_decode_megabytes);
  } else if (outcome.status == ThumbnailStatus::kGifOverMaxBytes) {
    argument = std::to_string(outcome.max_bytes);
  } else {
    // Meant for kTooLarge; formats without a %s ignore the extra argument, so the other statuses
    // can share this branch.
    argument = std::to_string(outcome.max_pixels);
  }
  const char* format = LineOf(outcome).format;
  const int length = std::snprintf(nullptr, 0, format, argument.c_str());
  std::string line(static_cast<size_t>(length > 0 ? length : 0), '\0');
  // The size passed is one more than the string's, because snprintf also writes a terminator; it
  // lands on the string's own closing null.
  std::snprintf(line.data(), line.size() + 1, format, argument.c_str());
  return line + "\n";
}

int ExitStatus(const ThumbnailOutcome& outcome) {
  return LineOf(outcome).exit_status;
}

// Gives a word for programs and a text for people. Both are empty for kDone, and the text alone is
// empty where the closing line already says enough; JsonRecord and FileLines leave out whichever
// is empty.
Reason ReasonOf(const ThumbnailOutcome& outcome) {
  const InputReport& input = outcome.input;
  switch (outcome.status) {
    case ThumbnailStatus::kDone:
      return {};
    case ThumbnailStatus::kUnreadable:
      return UnreadableReason(input);
    // A width of 0 means the header was not read, so no size is claimed. Otherwise the text reads
    // like "100x50 pixels in 12 bytes".
    case ThumbnailStatus::kTooShort:
      return {LineOf(outcome).code,
              input.width ? PixelsOf(input) + " in " +
                                std::to_string(input.file_bytes) + " bytes"
                          : ""};
    case ThumbnailStatus::kTooSmall:
    case ThumbnailStatus::kTooLarge:
    case ThumbnailStatus::kOverBudget:
      return {LineOf(outcome).code, PixelsOf(input)};
    case ThumbnailStatus::kOutputError:
      // Tested before write_error, because a missing encoder that left no errno value would
      // otherwise be reported as a failed encoding.
      if (outcome.encoder_missing) {
        return {kNoEncoder, "encoder plugin not found: reinstall globespin"};
      }
      // Zero means that no system call failed, so strerror would have nothing useful to say.
      if (outcome.write_error == 0) return {kEncodeFailed, "encoding failed"};
      return OfErrno(outcome.write_error, kWriteError);
    default:
      // The line says it all (out of memory, a setting, a missing plugin).
      return {LineOf(outcome).code, ""};
  }
}

// Warns about an image that is not about twice as wide as high. It says nothing when the run ended
// before an output was tried, when the size is unknown, or when the image was placed, since a
// placed image need not have that shape.
std::vector<Warning> WarningsOf(const ThumbnailOutcome& outcome) {
  const InputReport& input = outcome.input;
  const bool decoded = outcome.status == ThumbnailStatus::kDone ||
                       outcome.status == ThumbnailStatus::kOutputError;
  if (!decoded || input.width == 0 || input.placed) return {};
  const uint64_t twice = 2 * input.height;
  // The values are unsigned, so the smaller is taken from the larger; the other way round would
  // wrap to a huge number.
  const uint64_t off =
      input.width > twice ? input.width - twice : twice - input.width;
  // Allows a difference of up to 2% of the height, in whole numbers so nothing is rounded. At
  // height 2000, width 4040 is off by 40 and 40 * 50 = 2000 passes, while width 4041 gives 2050
  // and warns.
  if (off * 50 <= input.height) return {};
  // Two numbers of 20 digits and the fixed words come to 105 characters, so the text is never cut.
  char text[160];
  std::snprintf(text, sizeof text, kNotTwoToOneText,
                static_cast<unsigned long long>(input.width),
                static_cast<unsigned long long>(input.height));
  return {{kNotTwoToOne, text}};
}

// Builds the record as one line, field by field in a fixed order. Fields without a value, such as
// reason or format, are left out, but outputs and warnings are always there, as empty lists if
// need be.
std::string JsonRecord(const FileResult& result) {
  const ThumbnailOutcome& outcome = result.outcome;
  const OutcomeLine line_of = LineOf(outcome);
  std::string line = result.skipped ? kSkippedLine : ClosingLine(outcome);
  line.pop_back();
  std::string record;
  // Appends a field of `value`, as JSON text.
  auto field = [&record](const char* name, const std::string& value) {
    // The first field opens the object, the later ones add a comma; the closing brace comes only
    // in the return statement, after the metadata.
    record +=
        std::string(record.empty() ? "{\"" : ",\"") + name + "\":" + value;
  };
  // Escapes nothing, so it is only for words from the tables, format names and hexadecimal. Paths
  // and free text must go through JsonString.
  auto quoted = [](const std::string& word) { return '"' + word + '"'; };
  bool valid_path = true;
  field("path", JsonString(result.path, &valid_path));
  // Replacing bad bytes with U+FFFD loses the real name, so the exact bytes are added: a name of
  // "a" and the byte FF gives "61ff".
  if (!valid_path) field("path_bytes", quoted(Hex(result.path)));
  field("status", std::to_string(line_of.exit_status));
  field("code", quoted(result.skipped ? kSkippedCode : line_of.code));
  field("line", JsonString(line));
  const Reason reason = result.skipped ? Reason{} : ReasonOf(outcome);
  if (!reason.word.empty()) {
    field("reason", quoted(reason.word));
    if (!reason.text.empty()) field("reason_text", JsonString(reason.text));
  }
  if (outcome.input.format) field("format", quoted(outcome.input.format));
  std::string list;
  for (const std::string& written : outcome.written) {
    list += (list.empty() ? "" : ",") + JsonString(written);
  }
  field("outputs", "[" + list + "]");
  field("bytes", std::to_string(result.bytes));
  list.clear();
  for (const Warning& warning : WarningsOf(outcome)) {
    list += (list.empty() ? "" : ",") + quoted(warning.word);
  }
  field("warnings", "[" + list + "]");
  char milliseconds[32];
  std::snprintf(milliseconds, sizeof milliseconds, "%.1f", result.milliseconds);
  field("milliseconds", milliseconds);
  return record + MetadataFields(outcome) + "}\n";
}

// In plain text each line starts with the path, and the warnings come before the closing line. A
// skipped file gets its one line and no warnings.
std::string FileLines(const FileResult& result, bool json) {
  if (json) return JsonRecord(result);
  const std::string path(result.path);
  if (result.skipped) return path + ": " + kSkippedLine;
  std::string lines;
  for (const Warning& warning : WarningsOf(result.outcome)) {
    lines += path + ": warning: " + warning.text + "\n";
  }
  std::string closing = ClosingLine(result.outcome);
  const Reason reason = ReasonOf(result.outcome);
  if (!reason.text.empty()) {
    // Inserted before the newline, which gives for example "x.jpg: LoadImage Error. (an empty
    // file)".
    closing.insert(closing.size() - 1, " (" + reason.text + ")");
  }
  return lines + path + ": " + closing;
}

// The whole text is built before any of it is written, so running out of memory leaves no half
// line behind. False means only that memory ran out; a failed write is left in the stream's error
// flag for the caller to check.
bool WriteFileLine(const FileResult& result, bool json, FILE* out) {
  try {
    const std::string lines = FileLines(result, json);
    std::fwrite(lines.data(), 1, lines.size(), out);
    return true;
  } catch (const std::bad_alloc&) {
    WriteOutOfMemoryLine(result.path, json, out);
    return false;
  }
}

// Builds no string, since it runs when memory is short. The JSON form therefore leaves out the
// path, which would have to be escaped, and prints the table's text as it stands: that row must
// stay free of quotes, backslashes and percent signs.
void WriteOutOfMemoryLine(std::string_view path, bool json, FILE* out) {
  ThumbnailOutcome outcome;
  outcome.status = ThumbnailStatus::kOutOfMemory;
  const OutcomeLine line = LineOf(outcome);  // no '%', nothing to escape
  if (json) {
    std::fprintf(out, "{\"status\":%d,\"code\":\"%s\",\"line\":\"%s\"}\n",
                 line.exit_status, line.code, line.format);
    return;
  }
  // The path is a view that need not end in a null, so it is written by length. It is empty when
  // the failure belongs to no single file.
  if (!path.empty()) {
    std::fwrite(path.data(), 1, path.size(), out);
    std::fputs(": ", out);
  }
  std::fprintf(out, "%s\n", line.format);
}

// The lines are the raw formats, with %s still in place, and without a newline. The failures of
// the output formats follow the table, and the skipped line comes last.
std::vector<OutcomeText> EveryOutcome() {
  std::vector<OutcomeText> every;
  for (const OutcomeLine& line : kOutcomeLines) {
    every.push_back({line.format, line.code, line.exit_status});
  }
  for (const OutputFormat& output : kOutputFormats) {
    every.push_back({output.failure_line, output.failure_code, 1});
  }
  std::string skipped = kSkippedLine;
  skipped.pop_back();
  every.push_back({skipped, kSkippedCode, 0});
  return every;
}

std::vector<std::string> EveryReason() {
  std::vector<std::string> every;
  auto add = [&every](const std::string& word) {
    // Keeps the first of equal words and their order. Repeats do occur: out_of_memory and
    // too_many_open_files are in both the errno table and the outcome table.
    if (std::find(every.begin(), every.end(), word) == every.end()) {
      every.push_back(word);
    }
  };
  for (const char* word : {kNotRegularFile, kEmpty, kUnsupportedFormat,
                           kDamaged, kUnknownFormat, kReadError}) {
    add(word);
  }
  for (const ErrnoReason& reason : kErrnoReasons) add(reason.word);
  add(kWriteError);
  add(kEncodeFailed);
  add(kNoEncoder);
  for (const OutcomeLine& line : kOutcomeLines) {
    // ReasonOf never returns these two codes: kDone has no reason, and kUnreadable is replaced by
    // the more exact words added above.
    if (line.status != ThumbnailStatus::kDone &&
        line.status != ThumbnailStatus::kUnreadable) {
      add(line.code);
    }
  }
  return every;
}

// Written by hand, so a new warning in WarningsOf has to be added here as well.
std::vector<std::string> EveryWarning() { return {kNotTwoToOne}; }

// Each code is paired with its field's name and repeats are kept, because the same word can occur
// in two fields: no_xmp belongs to both placement and heading.
std::vector<MetadataCode> EveryMetadataCode() {
  std::vector<MetadataCode> every;
  for (const auto& [reason, code] : kPlacementCodes) {
    every.push_back({"placement", code});
  }
  for (const auto& [reason, code] : kHeadingCodes) {
    every.push_back({"heading", code});
  }
  for (const auto& [reason, code] : kColourCodes) {
    every.push_back({"colour", code});
  }
  return every;
}

}  // namespace globespin::app
