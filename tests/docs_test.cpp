// The documentation against the tables it describes: README.md, the man page
// and --help name every output format (its suffix, how the command line asks
// for it, its failure line and JSON code), every outcome (its line and
// code), and the metadata options with their record's codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <string>

#include "app/batch.h"
#include "app/command_line.h"
#include "app/outcome.h"
#include "tests/support/test_util.h"
#include "thumbnail/output_formats.h"

namespace globespin {
namespace {

const std::string& Readme() {
  static const std::string text =
      testing::ReadFileBytes(SAMPLES_PATH "/../README.md");
  return text;
}

const std::string& ManPage() {
  static const std::string text =
      testing::ReadFileBytes(SAMPLES_PATH "/../man/globespin.1");
  return text;
}

// `text` as the man page's source writes it: each '-' escaped.
std::string Roff(const std::string& text) {
  std::string out;
  for (const char c : text)
    out += c == '-' ? std::string("\\-") : std::string(1, c);
  return out;
}

// Whether the man page sets `word` in a font of its own (.B, .BR, .RB),
// as a word on its own.
bool ManPageSetsApart(const std::string& word) {
  std::string literal;
  for (const char c : Roff(word)) {
    if (std::strchr("\\^$.|?*+()[]{}", c)) literal += '\\';
    literal += c;
  }
  const std::regex apart("(^|\n)\\.[BIR]+ (\\( )?" + literal + "( |,|\n)");
  return std::regex_search(ManPage(), apart);
}

TEST(DocsTest, EveryOutputFormatIsDocumented) {
  ASSERT_FALSE(Readme().empty());
  ASSERT_FALSE(ManPage().empty());
  const std::string help = app::HelpText();
  for (const OutputFormat& output : kOutputFormats) {
    SCOPED_TRACE(output.name);
    const std::string suffix = output.suffix;
    const std::string asked_by =
        output.own_option ? "--" + std::string(output.name) : output.name;
    EXPECT_NE(Readme().find("`" + asked_by + "`"), std::string::npos);
    EXPECT_NE(Readme().find(suffix), std::string::npos);
    EXPECT_NE(Readme().find(output.failure_line), std::string::npos);
    EXPECT_NE(Readme().find("`" + std::string(output.failure_code) + "`"),
              std::string::npos);
    EXPECT_TRUE(ManPageSetsApart(asked_by));
    EXPECT_NE(ManPage().find(Roff(suffix)), std::string::npos);
    EXPECT_NE(ManPage().find(Roff(output.failure_line)), std::string::npos);
    EXPECT_TRUE(ManPageSetsApart(output.failure_code));
    EXPECT_NE(help.find(asked_by), std::string::npos);
    EXPECT_NE(help.find("PANORAMA" + suffix), std::string::npos);
  }
}

// Every closing line in the README and the man page (a line with a number
// or a path in it as README.md writes it, N or PATH), every code in both.
TEST(DocsTest, EveryOutcomeIsDocumented) {
  for (const app::OutcomeText& outcome : app::EveryOutcome()) {
    SCOPED_TRACE(outcome.code);
    std::string readme_line = outcome.line;
    const size_t argument = readme_line.find("%s");
    if (argument != std::string::npos) {
      readme_line.replace(argument, 2,
                          outcome.code == "generated" ? "PATH" : "N");
    } else {
      EXPECT_NE(ManPage().find(Roff(outcome.line)), std::string::npos);
    }
    EXPECT_NE(Readme().find(readme_line), std::string::npos);
    EXPECT_NE(Readme().find("`" + outcome.code + "`"), std::string::npos);
    EXPECT_TRUE(ManPageSetsApart(outcome.code));
  }
}

// Every reason and warning word of a batch in README.md and the man page,
// every option in both and in --help, and every output format with an
// option of its own among the options.
TEST(DocsTest, EveryReasonWarningAndOptionIsDocumented) {
  std::vector<std::string> words = app::EveryReason();
  for (const std::string& warning : app::EveryWarning()) {
    words.push_back(warning);
  }
  for (const std::string& word : words) {
    SCOPED_TRACE(word);
    EXPECT_NE(Readme().find("`" + word + "`"), std::string::npos);
    EXPECT_TRUE(ManPageSetsApart(word));
  }
  const std::vector<std::string> names = app::OptionNames();
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_NE(Readme().find("`--" + name), std::string::npos);
    EXPECT_NE(ManPage().find(Roff("--" + name)), std::string::npos);
    EXPECT_NE(app::HelpText().find("--" + name), std::string::npos);
  }
  for (const OutputFormat& output : kOutputFormats) {
    if (!output.own_option) continue;
    EXPECT_NE(std::find(names.begin(), names.end(), output.name), names.end())
        << output.name << " has no row in the option table";
  }
}

// The metadata options in the three, and every code of the record's
// "placement", "heading" and "colour" objects in the README and the man
// page.
TEST(DocsTest, TheMetadataOptionsAndTheirCodesAreDocumented) {
  const std::string help = app::HelpText();
  for (const char* option : {"--gpano", "--srgb"}) {
    SCOPED_TRACE(option);
    EXPECT_NE(Readme().find(std::string("| `") + option + "` |"),
              std::string::npos);
    EXPECT_TRUE(ManPageSetsApart(option));
    EXPECT_NE(help.find(std::string("  ") + option + " "), std::string::npos);
  }
  for (const app::MetadataCode& code : app::EveryMetadataCode()) {
    SCOPED_TRACE(code.key + " " + code.code);
    EXPECT_NE(Readme().find("`" + code.code + "`"), std::string::npos);
    EXPECT_NE(Readme().find("`" + code.key + "`"), std::string::npos);
    EXPECT_TRUE(ManPageSetsApart(code.code));
    EXPECT_TRUE(ManPageSetsApart(code.key));
  }
}

// The bounds of the --files-from lists, as the refusal states them.
TEST(DocsTest, TheListBoundsAreStated) {
  const std::string entries = std::to_string(app::kMaxListEntries);
  const std::string bytes = std::to_string(app::kMaxListBytes);
  EXPECT_NE(Readme().find(entries + " entries and " + bytes + " bytes"),
            std::string::npos);
  EXPECT_NE(ManPage().find(entries + " entries"), std::string::npos);
  EXPECT_NE(app::HelpText().find(entries + " entries"), std::string::npos);
  EXPECT_EQ(app::kMaxListBytes, uint64_t{1} << 30) << "1 GiB, as they say";
}

}  // namespace
}  // namespace globespin
