// Replacing a file so that readers see the old contents or the new, never a
// mixture.
#ifndef GLOBESPIN_IMGCTL_ATOMIC_FILE_H_
#define GLOBESPIN_IMGCTL_ATOMIC_FILE_H_

#include <cstddef>
#include <cstdint>

namespace globespin::imgctl {

// Writes `size` bytes to a new temporary file in the directory of `path`
// (created exclusively, never through a link), flushes it to disk and renames
// it to `path`, replacing what was there (a symbolic link is replaced, not
// followed). The file gets the permissions a newly created file would get
// (0666 less the umask). Returns false on any failure, after removing the
// temporary file; `path` is then untouched.
bool WriteFileAtomically(const char* path, const uint8_t* data, size_t size);

// Removes the temporary file of a write in progress, if any. Safe to call
// from a signal handler.
void RemovePendingTemporaryFile();

// Makes SIGINT, SIGTERM, SIGHUP and SIGQUIT remove the temporary file of a
// write in progress before they end the process as they normally do, and
// makes writes past the file size limit fail (instead of SIGXFSZ ending the
// process), so that no signal leaves a temporary file behind.
void RemoveTemporaryFileOnSignals();

}  // namespace globespin::imgctl

#endif  // GLOBESPIN_IMGCTL_ATOMIC_FILE_H_
