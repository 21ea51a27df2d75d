// libjpeg's decompressor behind a guard that turns its fatal errors into a
// LoadStatus.
//
// libjpeg reports a fatal error by calling its error manager, which must not
// return. Here it jumps back (longjmp) to the Guarded() call in progress,
// past libjpeg's C frames and the step's own, which is why a step may hold
// nothing that needs destroying. Warnings and messages are not printed: the
// program's only channel is standard output, and damaged data that libjpeg
// can decode past is decoded as far as possible, silently, as the image
// library does -- except data that ends before the image does. libjpeg
// meets the end of the file with a warning (JWRN_JPEG_EOF) and a made-up end
// marker; when the decoder then still needs data (JWRN_HIT_MARKER after it),
// the file was cut, and the step that met it ends with kTooShort. A file
// that lacks only its end marker gives the first warning alone and decodes.
#ifndef GLOBESPIN_LOAD_FORMATS_JPEG_GUARD_H_
#define GLOBESPIN_LOAD_FORMATS_JPEG_GUARD_H_

#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <type_traits>
// After <cstdio> and <cstddef>: jpeglib.h needs FILE and size_t declared.
#include <jpeglib.h>

#include "load/load_status.h"

namespace globespin {

// Progressive files of more scans are refused: each scan costs a pass over
// the whole image, and the usual encoders write 10 or fewer.
inline constexpr int kMaxJpegScans = 100;

// Owns one jpeg_decompress_struct, created with the guard's error manager
// and a progress monitor that stops a file of over kMaxJpegScans scans.
// Not copyable; used by one thread at a time.
class JpegDecompressor {
 public:
  // Throws std::bad_alloc when libjpeg cannot allocate the object.
  JpegDecompressor();
  ~JpegDecompressor();
  JpegDecompressor(const JpegDecompressor&) = delete;
  JpegDecompressor& operator=(const JpegDecompressor&) = delete;

  jpeg_decompress_struct* get() { return &info_; }

  // Runs `step(get())` with libjpeg's fatal errors returning here, and says
  // how it ended: kOk, kTooShort when the file's data ended before the image
  // did (now or in an earlier step), kOutOfMemory when libjpeg could not
  // allocate, else kUnreadable (damaged data, or over kMaxJpegScans scans).
  // `step` must be trivially destructible and hold nothing that needs
  // destroying.
  template <typename Step>
  [[nodiscard]] LoadStatus Guarded(Step step) {
    static_assert(std::is_trivially_destructible_v<Step>);
    std::jmp_buf jump;
    errors_.jump = &jump;
    if (setjmp(jump) != 0) {
      errors_.jump = nullptr;
      return FailureStatus();
    }
    step(&info_);
    errors_.jump = nullptr;
    return errors_.cut ? LoadStatus::kTooShort : LoadStatus::kOk;
  }

  // libjpeg's error manager, extended by where its fatal errors return to.
  struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf* jump = nullptr;
    bool too_many_scans = false;
    bool file_ended = false;  // libjpeg met the end of the file
    bool cut = false;         // and then still needed data
  };

 private:
  // What the fatal error that ended the last step makes of the load.
  LoadStatus FailureStatus() const;

  ErrorManager errors_;
  jpeg_progress_mgr progress_{};
  jpeg_decompress_struct info_;
};

}  // namespace globespin

#endif  // GLOBESPIN_LOAD_FORMATS_JPEG_GUARD_H_
