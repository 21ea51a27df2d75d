// The Photo Sphere (GPano) properties of an XMP packet, read with libexpat.
//
// The packet is parsed as namespaced XML: a property is the GPano namespace's
// (http://ns.google.com/photos/1.0/panorama/, whatever prefix the packet
// binds to it) in either of XMP's forms,
//   attribute  <rdf:Description GPano:FullPanoWidthPixels="4338" .../>
//   element    <rdf:Description><GPano:FullPanoWidthPixels>4338
//              </GPano:FullPanoWidthPixels></rdf:Description>
// on or directly inside an rdf:Description element. Each property takes
// the first value the packet gives it, in document order, wherever its
// descriptions are (XMP allows a resource's properties to be spread over
// several descriptions; a packet that gives one twice is read as its first).
//
// Hostile packets stay cheap: the packet is at most kMaxMetadataBytes
// (load/decoder.h), a document type declaration (which XMP never has, and
// through which entities would be declared) ends the parse, as do nesting
// deeper than kMaxXmpDepth and anything that is not well-formed; libexpat's
// own protection against entity amplification is set too where it has it.
// A packet that does not parse whole gives no value at all.
#ifndef GLOBESPIN_METADATA_XMP_H_
#define GLOBESPIN_METADATA_XMP_H_

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace globespin {

inline constexpr char kGpanoNamespace[] =
    "http://ns.google.com/photos/1.0/panorama/";
inline constexpr int kMaxXmpDepth = 100;

// The properties read, in this order.
enum class GpanoProperty {
  kFullPanoWidthPixels,
  kFullPanoHeightPixels,
  kCroppedAreaImageWidthPixels,
  kCroppedAreaImageHeightPixels,
  kCroppedAreaLeftPixels,
  kCroppedAreaTopPixels,
  kInitialViewHeadingDegrees,
  kPoseHeadingDegrees,
};
inline constexpr size_t kGpanoPropertyCount = 8;

// The property's name in the namespace ("FullPanoWidthPixels", ...).
const char* GpanoPropertyName(GpanoProperty property);

// How reading a packet ended.
enum class XmpStatus {
  kOk,           // parsed whole (with or without GPano properties)
  kMalformed,    // not well-formed XML (or not UTF-8/16 as it says)
  kDoctype,      // a document type declaration
  kTooDeep,      // elements nested deeper than kMaxXmpDepth
  kOutOfMemory,  // libexpat, or a value, could not have its memory
};

struct GpanoValues {
  XmpStatus status = XmpStatus::kOk;
  // Each property's text as the packet gives it (an element's character
  // data, which is empty when it holds elements), or nullopt when absent;
  // all nullopt unless status is kOk.
  std::array<std::optional<std::string>, kGpanoPropertyCount> values;

  const std::optional<std::string>& operator[](GpanoProperty p) const {
    return values[static_cast<size_t>(p)];
  }
};

// Reads the GPano properties of `packet` (the XMP packet as the file stores
// it; zero bytes at its end, which some writers pad it with, are ignored).
// Throws nothing; writes nothing.
GpanoValues ReadGpanoValues(std::string_view packet);

}  // namespace globespin

#endif  // GLOBESPIN_METADATA_XMP_H_
