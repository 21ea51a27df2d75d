// Replacing a file so that readers see the old contents or the new, never a
// mixture, and so that no way of ending the process but SIGKILL (or a crash)
// leaves a temporary file behind. Knows nothing of what the bytes are.
#ifndef GLOBESPIN_FILE_ATOMIC_FILE_H_
#define GLOBESPIN_FILE_ATOMIC_FILE_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace globespin::file {

// Writes `size` bytes to a new unnamed file (O_TMPFILE) in the directory of
// `path`, flushes it to disk and only then gives it its name, replacing what
// was at `path` (a symbolic link is replaced, not followed); the directory
// is flushed after. A process killed at any moment, even by SIGKILL, or a
// power loss leaves no partial file: an unnamed file vanishes with its last
// descriptor. Where the file system has no unnamed files, a named temporary
// file (created exclusively, never through a link) is written and renamed
// instead; there a file system that cannot set permission bits or owners
// (ENOSYS, EOPNOTSUPP: FUSE FAT, say; EPERM from fchown: root squashed to
// nobody) leaves the file as it creates it, and that is not a failure.
// The new file keeps the permission bits of the regular file it replaces,
// without the set-user-ID, set-group-ID and sticky bits (and its owner and
// group when the process runs as root), else gets those of a new file (0666
// less the umask). Returns false on any failure, leaving `path` untouched
// and no temporary file.
// On failure, errno says why (EACCES, EROFS, ENOSPC, EISDIR, ...).
bool WriteFileAtomically(const char* path, const uint8_t* data, size_t size);

// Why WriteFileAtomically(path, ...) would fail for want of what it needs
// of the file system, told without writing anything: 0 when nothing is
// found, else the errno value of the call that would fail. It needs the
// directory of `path` (the part before its last '/', "." without one) to
// be a directory this process (its effective IDs: root passes the
// permission bits) may search and write, on a file system mounted
// read-write; and at `path` nothing, or something it may replace: not a
// directory, nor, in a sticky directory, a file of another user. Only a
// check: the write can still fail (a full disk, a quota, a directory
// changed since).
int WriteBlocker(const char* path);

// The same for writing any new file in the directory `dir`.
int DirectoryBlocker(const char* dir);

// While an object of this class lives, WriteFileAtomically on the thread
// that made it takes a write to `path` (the same string) into `*bytes`
// instead of a file, and succeeds: for a file that goes elsewhere whole
// (the program's standard output). Other paths and other threads are
// written as ever. Objects nest; `bytes` must outlive the object.
class ScopedMemoryWrite {
 public:
  ScopedMemoryWrite(const char* path, std::vector<uint8_t>* bytes);
  ~ScopedMemoryWrite();
  ScopedMemoryWrite(const ScopedMemoryWrite&) = delete;
  ScopedMemoryWrite& operator=(const ScopedMemoryWrite&) = delete;

 private:
  const char* path_;
  std::vector<uint8_t>* bytes_;
  const ScopedMemoryWrite* outer_;
  friend bool WriteFileAtomically(const char*, const uint8_t*, size_t);
};

// Removes the temporary files of the writes in progress, if any. Safe to
// call from a signal handler. Writes run at once on several threads without
// waiting for each other.
void RemovePendingTemporaryFile();

// Makes every catchable signal whose default action ends the process
// (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU,
// SIGVTALRM, SIGPROF) remove the temporary file of a write in progress
// before it ends the process as it normally does, and makes writes past the
// file size limit fail (instead of SIGXFSZ ending the process), so that only
// SIGKILL (or a crash) can leave a temporary file: on the named-file
// fallback at any moment of the write, else only between the two system
// calls that give the file its name. A signal the process inherited as
// ignored stays ignored. SIGPIPE is left to the caller.
void RemoveTemporaryFileOnSignals();

}  // namespace globespin::file

#endif  // GLOBESPIN_FILE_ATOMIC_FILE_H_
