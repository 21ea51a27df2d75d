#include "load/formats/jpeg_guard.h"

// After jpeglib.h (load/formats/jpeg_guard.h): the message codes.
#include <jerror.h>

#include <new>

namespace globespin {
namespace {

using ErrorManager = JpegDecompressor::ErrorManager;

// libjpeg reports fatal errors here and expects no return: control goes
// back to the setjmp of the Guarded() call in progress.
[[noreturn]] void JumpBack(j_common_ptr info) {
  std::longjmp(*reinterpret_cast<ErrorManager*>(info->err)->jump, 1);
}

// Messages are not printed. Warnings (level -1) are counted as libjpeg
// does, and the end of the file met before the image's data ended is noted.
void NoteMessage(j_common_ptr info, int level) {
  if (level >= 0) return;
  auto* errors = reinterpret_cast<ErrorManager*>(info->err);
  ++errors->pub.num_warnings;
  if (errors->pub.msg_code == JWRN_JPEG_EOF) errors->file_ended = true;
  if (errors->pub.msg_code == JWRN_HIT_MARKER && errors->file_ended) {
    errors->cut = true;
  }
}
void Silent(j_common_ptr) {}

// Called by libjpeg as it reads: stops a file of too many scans.
void LimitScans(j_common_ptr info) {
  auto* decompress = reinterpret_cast<j_decompress_ptr>(info);
  if (decompress->input_scan_number > kMaxJpegScans) {
    reinterpret_cast<ErrorManager*>(info->err)->too_many_scans = true;
    JumpBack(info);
  }
}

}  // namespace

JpegDecompressor::JpegDecompressor() {
  info_.err = jpeg_std_error(&errors_.pub);
  errors_.pub.error_exit = JumpBack;
  errors_.pub.emit_message = NoteMessage;
  errors_.pub.output_message = Silent;
  // Creating the object allocates, and can fail.
  std::jmp_buf jump;
  errors_.jump = &jump;
  if (setjmp(jump) != 0) {
    errors_.jump = nullptr;
    throw std::bad_alloc();
  }
  jpeg_create_decompress(&info_);
  errors_.jump = nullptr;
  progress_.progress_monitor = LimitScans;
  info_.progress = &progress_;
}

JpegDecompressor::~JpegDecompressor() { jpeg_destroy_decompress(&info_); }

LoadStatus JpegDecompressor::FailureStatus() const {
  if (errors_.too_many_scans) return LoadStatus::kUnreadable;
  return errors_.pub.msg_code == JERR_OUT_OF_MEMORY ? LoadStatus::kOutOfMemory
                                                    : LoadStatus::kUnreadable;
}

}  // namespace globespin
