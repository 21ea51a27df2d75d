// The batch's paths (app/path_list.h): entries read from a list as they
// were written, in order, and the list's budget of entries and bytes.
#include "app/path_list.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/test_util.h"

namespace globespin::app {
namespace {

struct ListCase {
  const char* name;
  std::string list;
  ListBudget budget;
  ListRead expected;
  std::vector<std::string> paths;  // read, when the list is done
  ListBudget left = {};            // the budget left then
};
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class PathListTest : public ::testing::TestWithParam<ListCase> {};

TEST_P(PathListTest, ReadsTheListWithinItsBudget) {
  const ListCase& c = GetParam();
  const testing::TempDir dir;
  std::ofstream(dir.File("list"), std::ios::binary) << c.list;
  const int fd = open(dir.File("list").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  PathList paths;
  ListBudget budget = c.budget;
  EXPECT_EQ(ReadPathList(fd, &paths, &budget), c.expected);
  close(fd);
  if (c.expected != ListRead::kDone) return;
  ASSERT_EQ(paths.size(), c.paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_TRUE(paths[i] == c.paths[i]) << i;
    EXPECT_EQ(paths[i].data()[paths[i].size()], '\0') << i;
  }
  EXPECT_EQ(budget.entries, c.left.entries);
  EXPECT_EQ(budget.bytes, c.left.bytes);
}

std::string Nul(const std::string& text) { return text + '\0'; }
const std::string kLong(100000, 'l');  // across two reads
const std::string kHuge(300000, 'h');  // a block of its own
const std::string kName(200, 'n');

INSTANTIATE_TEST_SUITE_P(
    Lists, PathListTest,
    ::testing::Values(
        ListCase{"TwoPaths",
                 Nul("a") + Nul("b c"),
                 {10, 100},
                 ListRead::kDone,
                 {"a", "b c"},
                 {8, 94}},
        // Empty entries are skipped but count; the last needs no NUL.
        ListCase{"EmptyEntriesAndNoLastNul",
                 Nul("") + Nul("a") + Nul("") + "b",
                 {10, 100},
                 ListRead::kDone,
                 {"a", "b"},
                 {6, 95}},
        ListCase{"Empty", "", {0, 0}, ListRead::kDone, {}, {0, 0}},
        ListCase{"AtTheEntryBound",
                 Nul("a") + "b",
                 {2, 100},
                 ListRead::kDone,
                 {"a", "b"},
                 {0, 97}},
        ListCase{"PastTheEntryBound",
                 Nul("a") + Nul("b") + "c",
                 {2, 100},
                 ListRead::kTooLong,
                 {},
                 {}},
        ListCase{"PastTheEntryBoundByEmptyEntries",
                 std::string(11, '\0'),
                 {10, 100},
                 ListRead::kTooLong,
                 {},
                 {}},
        ListCase{"AtTheByteBound",
                 Nul("abc"),
                 {10, 4},
                 ListRead::kDone,
                 {"abc"},
                 {9, 0}},
        ListCase{"PastTheByteBound",
                 Nul("abc"),
                 {10, 3},
                 ListRead::kTooLong,
                 {},
                 {}},
        // Entries cut by a read's end, and one longer than a block's
        // quarter, among short ones.
        ListCase{"LongEntries",
                 Nul("x") + Nul(kLong) + Nul(kHuge) + Nul("y") + kName,
                 {10, 1000000},
                 ListRead::kDone,
                 {"x", kLong, kHuge, "y", kName},
                 {5, 1000000 - 400206}}),
    [](const auto& info) { return std::string(info.param.name); });

// Many paths over many blocks, each as added.
TEST(PathListTest, KeepsEveryPathAsAdded) {
  PathList paths;
  std::vector<std::string> added;
  for (int i = 0; i < 20000; ++i) {
    added.push_back(std::string(static_cast<size_t>(i % 300), 'p') +
                    std::to_string(i));
    if (i % 5000 == 0) added.push_back(std::string(400000, 'q'));
  }
  for (const std::string& path : added) paths.Add(path);
  ASSERT_EQ(paths.size(), added.size());
  for (size_t i = 0; i < added.size(); ++i) {
    ASSERT_TRUE(paths[i] == added[i]) << i;
  }
}

}  // namespace
}  // namespace globespin::app
