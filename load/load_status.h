// How loading a panorama ended: the one status type of load/, shared by the
// loader, the JPEG path, the row reduction and the general decoder plugin
// (which returns it as an int across dlopen).
#ifndef GLOBESPIN_LOAD_LOAD_STATUS_H_
#define GLOBESPIN_LOAD_LOAD_STATUS_H_

#include <cerrno>

namespace globespin {

enum class LoadStatus {
  kOk = 0,
  kUnreadable,             // not a regular file, or not an image we can decode
  kTooSmall,               // under kWorkDivisor pixels wide or high
  kTooLarge,               // over MaxPixels() (load/input_limits.h)
  kTooShort,               // declares more than its data can fill
  kOverBudget,             // needs more than MaxDecodeMegabytes() to decode
  kNoDecoder,              // the general decoder plugin is not installed
  kOutOfMemory,            // memory or a thread could not be had
  kNoDescriptors,          // a file descriptor could not be had
  kLibraryError,           // the image library failed otherwise
  kBadMaxPixels,           // GLOBESPIN_MAX_PIXELS is set but malformed
  kBadMaxDecodeMegabytes,  // GLOBESPIN_MAX_DECODE_MB is set but malformed
};

// The status of a system call that failed with `error` (an errno value):
// a lack of descriptors or of memory says so, anything else makes the
// input unreadable.
constexpr LoadStatus StatusOfErrno(int error) {
  if (error == EMFILE || error == ENFILE) return LoadStatus::kNoDescriptors;
  if (error == ENOMEM) return LoadStatus::kOutOfMemory;
  return LoadStatus::kUnreadable;
}

}  // namespace globespin

#endif  // GLOBESPIN_LOAD_LOAD_STATUS_H_
