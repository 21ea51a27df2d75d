// What the driver prints for each outcome: its closing line, its code in a
// JSON record and its exit status, from one table (outcome.cpp) and, for a
// file that could not be written, from that output's row of
// thumbnail/output_formats.h.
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
// given the output paths, the pixel ceiling or the decode budget it names.
std::string ClosingLine(const ThumbnailOutcome& outcome);

// The exit status of a single run that ends with `outcome`.
int ExitStatus(const ThumbnailOutcome& outcome);

// A batch's line for a file whose outputs were newer than it, with its
// newline.
extern const char kSkippedLine[];

// One JSON record of a batch's file, with its newline.
std::string JsonRecord(const FileResult& result);

// Writes the line of a batch's file to `out`: its JSON record, or its path,
// ": " and its closing line. When that line cannot be made for lack of
// memory, writes the file's out-of-memory line instead, as
// WriteOutOfMemoryLine does, and returns false.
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

}  // namespace globespin::app

#endif  // GLOBESPIN_APP_OUTCOME_H_
