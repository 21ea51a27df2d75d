/*
 * Writes an export's bytes to a path and turns the errno of a failure into an ExportStatus.
 */
#include "export/export_file.h"

#include <cerrno>

#include "file/atomic_file.h"

namespace globespin {

ExportStatus ExportStatusOfErrno(int error) {
  if (error == EMFILE || error == ENFILE) return ExportStatus::kNoDescriptors;
  if (error == ENOMEM) return ExportStatus::kOutOfMemory;
  return ExportStatus::kWriteFailed;
}

ExportStatus WriteExportedFile(const char* path,
                               const std::vector<uint8_t>& bytes) {
  // Cleared so that a failure that sets no errno gives kWriteFailed, not the meaning of a stale
  // code.
  errno = 0;
  if (file::WriteFileAtomically(path, bytes.data(), bytes.size())) {
    return ExportStatus::kOk;
  }
  return ExportStatusOfErrno(errno);
}

}  // namespace globespin
