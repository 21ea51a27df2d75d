// What the driver prints for each outcome: its closing line, its code in a
// JSON record and its exit status, from one table (outcome.cpp) and, for a
// file that could not be written, from that output's row of
// thumbnail/output_formats.h; the reason a batch adds to a failure, and
// the warnings it gives a file, each from a table of its own. A JSON
// record is made in one place, JsonRecord.
#ifndef GLOBESPIN_APP_OUTCOME_H_
#define GLOBESPIN_APP_OUTCOME_H_

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "app/batch.h"
#include "thumbnail/thumbnail.h"

namespace globespin::app {

// The closing line of `outcome`, with its newline: the line of its status,
// given the output paths, the pixel ceiling, the decode budget or the GIF's
// byte budget it names.
std::string ClosingLine(const ThumbnailOutcome& outcome);

// The exit status of a single run that ends with `outcome`.
int ExitStatus(const ThumbnailOutcome& outcome);

// Why a run failed, past its closing line: a stable word (a JSON record's
// "reason") and the text a batch's line adds in parentheses ("No such file
// or directory", "GIF is not read"; empty where the line says it all).
// Both empty for a success.
struct Reason {
  std::string word;
  std::string text;
};
Reason ReasonOf(const ThumbnailOutcome& outcome);

// A warning of a file that ran: a stable word (in a JSON record's
// "warnings") and its text (a batch's line "PATH: warning: TEXT").
struct Warning {
  std::string word;
  std::string text;
};
// The warnings of `outcome`: a panorama whose header declares a shape more
// than 1 % away from twice as wide as high (|width - 2 x height| >
// height / 50), and that no placement of its own put on the globe, is not a
// whole 360-degree panorama ("not_two_to_one"). Only for a file decoded (a
// success or a failed write).
std::vector<Warning> WarningsOf(const ThumbnailOutcome& outcome);

// A batch's line for a file whose outputs were newer than it, with its
// newline.
extern const char kSkippedLine[];

// One JSON record of a batch's file, with its newline. Under --gpano and
// --srgb it says what they did: "placement" (once the file's header was
// read), "heading" (once it was decoded) and "colour" (once the frames were
// made), each an object whose "code" is one of EveryMetadataCode()'s, with
// "full_width", "full_height", "left" and "top" for a placement used,
// "degrees" for a heading applied, "property" for the GPano property at
// fault, and "profile" for the embedded profile's description.
std::string JsonRecord(const FileResult& result);

// The lines of a batch's file, each with its newline: its JSON record; or
// its warnings ("PATH: warning: ...") and its closing line after "PATH: ",
// with the reason of a failure in parentheses.
std::string FileLines(const FileResult& result, bool json);

// Writes FileLines(result, json) to `out` in one write. When they cannot
// be made for lack of memory, writes the file's out-of-memory line instead,
// as WriteOutOfMemoryLine does, and returns false.
bool WriteFileLine(const FileResult& result, bool json, FILE* out);

// Writes the out-of-memory line to `out` without allocating: "PATH: Out of
// memory." for the file at `path`, or "Out of memory." alone when `path`
// is empty; with `json`, the record {"status":1,"code":"out_of_memory",
// "line":"Out of memory."} (with no path, which cannot be escaped without
// memory).
void WriteOutOfMemoryLine(std::string_view path, bool json, FILE* out);

// Every closing line (a printf format taking one string, without the
// newline) with its code and exit status, the skipped line's included: what
// the documentation lists.
struct OutcomeText {
  std::string line;
  std::string code;
  int exit_status;
};
std::vector<OutcomeText> EveryOutcome();

// Every reason word and every warning word: what the documentation lists.
std::vector<std::string> EveryReason();
std::vector<std::string> EveryWarning();

// Every code of the JSON record's "placement", "heading" and "colour"
// objects, with its object's key: what the documentation lists.
struct MetadataCode {
  std::string key;
  std::string code;
};
std::vector<MetadataCode> EveryMetadataCode();

}  // namespace globespin::app

#endif  // GLOBESPIN_APP_OUTCOME_H_
