// The paths of a batch, held compactly, and the reading of the
// NUL-separated lists --files-from names, within a bound.
//
// A PathList keeps each path's bytes once, NUL-terminated, in blocks of
// 1 MiB (a path longer than a quarter of a block in a block of its own),
// and 8 bytes a path to find it: a list costs little more than its bytes.
#ifndef GLOBESPIN_APP_PATH_LIST_H_
#define GLOBESPIN_APP_PATH_LIST_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace globespin::app {

class PathList {
 public:
  PathList() = default;
  PathList(const PathList&) = delete;
  PathList& operator=(const PathList&) = delete;

  size_t size() const { return starts_.size(); }
  // The path at `index` (its data() is NUL-terminated), valid as long as
  // the list.
  std::string_view operator[](size_t index) const { return starts_[index]; }

  // Adds `path`, which holds no NUL. Throws std::bad_alloc when out of
  // memory (the list is then as before).
  void Add(std::string_view path);

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* free_ = nullptr;  // the unused end of the last block
  size_t free_bytes_ = 0;
  std::deque<const char*> starts_;
};

// What the lists of one batch may still hold: entries (each ended by a NUL
// or the list's end, empty ones included) and bytes read.
struct ListBudget {
  uint64_t entries;
  uint64_t bytes;
};

// How reading a list ended.
enum class ListRead {
  kDone,
  kFailed,   // a read failed: errno says why
  kTooLong,  // the list would take the budget past its entries or bytes
};

// Appends the non-empty NUL-separated entries read from `fd` until its end
// to `paths`, taking each entry and each byte read from `budget`; stops at
// the read that would take it past either. Throws std::bad_alloc when out
// of memory.
ListRead ReadPathList(int fd, PathList* paths, ListBudget* budget);

}  // namespace globespin::app

#endif  // GLOBESPIN_APP_PATH_LIST_H_
