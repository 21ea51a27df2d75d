// The system calls of the atomic writer (file/atomic_file.h) whose result
// depends on the file system, replaceable so that a test can play a file
// system this machine does not have: one without unnamed files, or without
// permission bits or owners (FUSE FAT, an NFS export that squashes root);
// or hold a write at the moment its file gets a name.
#ifndef GLOBESPIN_FILE_FILE_SYSTEM_CALLS_H_
#define GLOBESPIN_FILE_FILE_SYSTEM_CALLS_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace globespin::file {

// Opens a new unnamed file for writing in directory `dir` (O_TMPFILE, mode
// 0600, close-on-exec); returns its descriptor, or -1 with errno set.
int OpenUnnamedFile(const char* dir);

struct FileSystemCalls {
  int (*open_unnamed)(const char* dir) = OpenUnnamedFile;
  int (*fchmod)(int fd, mode_t mode) = ::fchmod;
  int (*fchown)(int fd, uid_t owner, gid_t group) = ::fchown;
  int (*fsync)(int fd) = ::fsync;
  int (*linkat)(int dir_fd, const char* path, int new_dir_fd,
                const char* new_path, int flags) = ::linkat;
};

// Makes the writer use `calls`; FileSystemCalls{} restores the real ones.
// For tests only. Not thread-safe: call it while no write is in progress.
void SetFileSystemCallsForTesting(const FileSystemCalls& calls);

}  // namespace globespin::file

#endif  // GLOBESPIN_FILE_FILE_SYSTEM_CALLS_H_
