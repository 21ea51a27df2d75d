// What every export returns, and the one way an encoded file reaches its
// path: whole or not at all.
#ifndef GLOBESPIN_EXPORT_EXPORT_FILE_H_
#define GLOBESPIN_EXPORT_EXPORT_FILE_H_

#include <cstdint>
#include <vector>

namespace globespin {

// The most frames an export takes.
inline constexpr int kMaxExportFrames = 255;

// How an export ended; kOk is the only success.
// (clang-format 14 does not parse an attribute on an enum.)
// clang-format off
enum class [[nodiscard]] ExportStatus {
  kOk,
  kBadCount,
  kOutOfMemory,    // a pixel buffer, or memory the writer needed
  kNoDescriptors,  // the writer could not have a file descriptor
  kWriteFailed,
  kOverMaxBytes,   // no file within the bytes the caller allows
  kNoEncoder,      // the format's encoder plugin is missing or cannot be loaded
};
// clang-format on

// The failure a write reported through `error` (an errno value):
// kNoDescriptors for EMFILE and ENFILE, kOutOfMemory for ENOMEM,
// kWriteFailed for anything else.
ExportStatus ExportStatusOfErrno(int error);

// Writes `bytes` to `path` whole or not at all (file/atomic_file.h).
// Returns kOk, or the failure as ExportStatusOfErrno gives it, with `path`
// left as it was.
ExportStatus WriteExportedFile(const char* path,
                               const std::vector<uint8_t>& bytes);

}  // namespace globespin

#endif  // GLOBESPIN_EXPORT_EXPORT_FILE_H_
