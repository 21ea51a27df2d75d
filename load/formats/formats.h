// The formats the loader reads, one row each: a name, the first bytes that
// choose it, and its decoder (load/decoder.h). A new input format is one
// file in this folder and one row in formats.cpp.
//
// Only the formats panoramas come in are decoded. Every other file is
// refused before any decoder sees it, so that no decoder we do not bound
// (JPEG 2000, DICOM, OpenEXR, GIS rasters, ...) ever runs on untrusted
// input; the rows without a decoder name the formats a file's first bytes
// tell, so that a refusal can say what the file is.
#ifndef GLOBESPIN_LOAD_FORMATS_FORMATS_H_
#define GLOBESPIN_LOAD_FORMATS_FORMATS_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "load/decoder.h"

namespace globespin {

// The bytes of a file's start that sniffing reads: enough for every
// signature, DICOM's mark at byte 128 included.
inline constexpr size_t kSniffBytes = 132;

struct InputFormatRow {
  const char* name;  // as a person names it: "JPEG", "PNG", ...
  // Whether the file's first `size` bytes (at most kSniffBytes) are this
  // format's.
  bool (*sniff)(const uint8_t* head, size_t size);
  // Null for a format that is told but refused.
  DecodeFunction decode;
};

// The rows in the order they are tried: the first whose sniff says yes
// chooses the decoder.
std::span<const InputFormatRow> InputFormats();

// The row chosen by the regular file open at `fd`, from its first
// kSniffBytes bytes (read with pread: the offset is left as it was); null
// when no row takes it (an empty file among them).
const InputFormatRow* SniffInputFormat(const InputFile& file);

}  // namespace globespin

#endif  // GLOBESPIN_LOAD_FORMATS_FORMATS_H_
