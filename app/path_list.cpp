/*
 * Packs path strings into large shared blocks and fills such a list from a NUL-separated stream.
 * ReadPathList splits each read at its NULs, carries an unfinished entry over to the next read and
 * hands whole entries to Add, which copies them. The caller's budget shrinks as it goes, so one
 * budget can bound several lists.
 */
#include "app/path_list.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace globespin::app {
namespace {

constexpr size_t kBlockBytes = size_t{1} << 20;
constexpr size_t kReadBytes = size_t{64} << 10;

}  // namespace

void PathList::Add(std::string_view path) {
  const size_t bytes = path.size() + 1;
  char* at;
  // Keeping long paths out bounds the tail abandoned when a shared block is replaced to under 256
  // KiB.
  if (bytes > kBlockBytes / 4) {
    // A block of its own; the last shared block's free end stays in use.
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(bytes));
    at = blocks_.back().get();
  } else {
    if (bytes > free_bytes_) {
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlockBytes));
      free_ = blocks_.back().get();
      free_bytes_ = kBlockBytes;
    }
    at = free_;
    free_ += bytes;
    free_bytes_ -= bytes;
  }
  std::memcpy(at, path.data(), path.size());
  at[path.size()] = '\0';
  starts_.push_back(at);
}

ListRead ReadPathList(int fd, PathList* paths, ListBudget* budget) {
  // An entry that a read's end cut, until its end is read.
  std::string partial;
  auto add = [&](std::string_view entry) {
    // Empty entries are charged too, so a run of bare NULs still uses up the budget.
    if (budget->entries == 0) return false;
    --budget->entries;
    if (!entry.empty()) paths->Add(entry);
    return true;
  };
  const auto buffer = std::make_unique_for_overwrite<char[]>(kReadBytes);
  while (true) {
    const ssize_t n = read(fd, buffer.get(), kReadBytes);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ListRead::kFailed;
    if (n == 0) break;
    // Compared before subtracting, as the unsigned budget would wrap; a read that exactly uses it
    // up passes.
    if (static_cast<uint64_t>(n) > budget->bytes) return ListRead::kTooLong;
    budget->bytes -= static_cast<uint64_t>(n);
    const char* next = buffer.get();
    const char* const end = next + n;
    while (next < end) {
      const auto* nul =
          static_cast<const char*>(std::memchr(next, '\0', end - next));
      if (!nul) {
        partial.append(next, end);
        break;
      }
      std::string_view entry(next, nul - next);
      if (!partial.empty()) {
        partial.append(entry);
        // The view now points into partial, so partial is cleared only after add has copied it.
        entry = partial;
      }
      if (!add(entry)) return ListRead::kTooLong;
      partial.clear();
      next = nul + 1;
    }
  }
  return partial.empty() || add(partial) ? ListRead::kDone : ListRead::kTooLong;
}

}  // namespace globespin::app
