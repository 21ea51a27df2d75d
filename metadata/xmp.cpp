/*
 * Runs a packet through libexpat in one call and collects the first text of each GPano property.
 * ReadGpanoValues owns the parser and lends it to a Reader, whose static handlers share one state:
 * the depth, a flag for each depth and at most one open capture. Start takes attributes or opens a
 * capture, Text fills it and End stores it. The first reason to stop is kept in stopped_, and
 * values leave the Reader only after a complete parse.
 */
#include "metadata/xmp.h"

#include <expat.h>

#include <bitset>
#include <climits>
#include <cstring>
#include <memory>

namespace globespin {
namespace {

// libexpat gives a namespaced name as its namespace, this separator and
// its local name. No namespace name holds a space, and no local name does.
constexpr char kSeparator = ' ';
constexpr char kRdfDescription[] =
    "http://www.w3.org/1999/02/22-rdf-syntax-ns# Description";

// In the order of GpanoProperty, because an index here is cast to and from that enum.
constexpr const char* kNames[kGpanoPropertyCount] = {
    "FullPanoWidthPixels",         "FullPanoHeightPixels",
    "CroppedAreaImageWidthPixels", "CroppedAreaImageHeightPixels",
    "CroppedAreaLeftPixels",       "CroppedAreaTopPixels",
    "InitialViewHeadingDegrees",   "PoseHeadingDegrees",
};

// The property a namespaced name is, or -1.
int PropertyOf(const char* name) {
  constexpr size_t n = sizeof kGpanoNamespace - 1;
  // The separator test refuses a longer namespace that merely begins with this one. name[n] is
  // read only after n characters matched, so it is at worst the terminator.
  if (std::strncmp(name, kGpanoNamespace, n) != 0 || name[n] != kSeparator) {
    return -1;
  }
  for (size_t i = 0; i < kGpanoPropertyCount; ++i) {
    if (std::strcmp(name + n + 1, kNames[i]) == 0) return static_cast<int>(i);
  }
  return -1;
}

struct ParserFree {
  void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};

// The parse's state, reached by libexpat's handlers (C callbacks: nothing
// may be thrown out of them).
class Reader {
 public:
  // The parser is borrowed and keeps a pointer to this Reader, which must therefore stay in place
  // until parsing ends.
  explicit Reader(XML_Parser parser) : parser_(parser) {
    XML_SetUserData(parser, this);
    XML_SetElementHandler(parser, Start, End);
    XML_SetCharacterDataHandler(parser, Text);
    XML_SetStartDoctypeDeclHandler(parser, Doctype);
    XML_SetEntityDeclHandler(parser, Entity);
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
#if GLOBESPIN_EXPAT_AMPLIFICATION_LIMIT
    XML_SetBillionLaughsAttackProtectionMaximumAmplification(parser, 4.0f);
    XML_SetBillionLaughsAttackProtectionActivationThreshold(parser, 1 << 16);
#endif
  }

  // Call it once: the final 1 tells libexpat that the packet is complete, and values_ is moved
  // out. The cast to int relies on ReadGpanoValues refusing more than INT_MAX bytes.
  GpanoValues Parse(std::string_view packet) {
    GpanoValues result;
    const XML_Status parsed =
        XML_Parse(parser_, packet.data(), static_cast<int>(packet.size()), 1);
    if (parsed == XML_STATUS_OK && stopped_ == XmpStatus::kOk) {
      result.values = std::move(values_);
      return result;
    }
    // stopped_ comes first because libexpat reports a parse stopped by a handler only as aborted,
    // without the reason.
    result.status = stopped_ != XmpStatus::kOk ? stopped_
                    : XML_GetErrorCode(parser_) == XML_ERROR_NO_MEMORY
                        ? XmpStatus::kOutOfMemory
                        : XmpStatus::kMalformed;
    return result;
  }

 private:
  static Reader* Of(void* data) { return static_cast<Reader*>(data); }

  // libexpat may still call some handlers after this, so Start, End and Text test stopped_
  // themselves.
  void Stop(XmpStatus why) {
    if (stopped_ == XmpStatus::kOk) stopped_ = why;
    XML_StopParser(parser_, XML_FALSE);
  }

  // Gives property `p` its value, if it has none yet.
  void Set(int p, const char* begin, size_t length) {
    std::optional<std::string>& value = values_[static_cast<size_t>(p)];
    if (value) return;
    try {
      value.emplace(begin, length);
    } catch (...) {
      Stop(XmpStatus::kOutOfMemory);
    }
  }

  static void Start(void* data, const XML_Char* name, const XML_Char** atts) {
    Reader* self = Of(data);
    if (self->stopped_ != XmpStatus::kOk) return;
    // The root has depth 1, so the 101st level stops the parse, before depth_ could index past
    // description_'s last bit, 100.
    if (++self->depth_ > kMaxXmpDepth) {
      self->Stop(XmpStatus::kTooDeep);
      return;
    }
    const bool description = std::strcmp(name, kRdfDescription) == 0;
    // Written for every element, since siblings share a depth and would otherwise inherit the
    // previous one's flag.
    self->description_[size_t(self->depth_)] = description;
    if (self->capture_ >= 0) {  // an element inside a property's value
      self->structured_ = true;
      return;
    }
    if (description) {
      for (const XML_Char** att = atts; *att != nullptr; att += 2) {
        const int p = PropertyOf(att[0]);
        if (p >= 0) self->Set(p, att[1], std::strlen(att[1]));
      }
    } else if (self->description_[size_t(self->depth_ - 1)]) {
      // For the root element the parent's flag is that of depth 0, which is never set.
      const int p = PropertyOf(name);
      if (p >= 0 && !self->values_[size_t(p)]) {
        self->capture_ = p;
        self->capture_depth_ = self->depth_;
        self->text_.clear();
        self->structured_ = false;
      }
    }
  }

  static void End(void* data, const XML_Char*) {
    Reader* self = Of(data);
    if (self->stopped_ != XmpStatus::kOk) return;
    // Only the property's own end tag matches: a child of a property at depth 4 ends at depth 5
    // and just lowers depth_.
    if (self->capture_ >= 0 && self->depth_ == self->capture_depth_) {
      const int p = self->capture_;
      self->capture_ = -1;
      // A value that holds elements loses its text but still counts as present, so a later plain
      // one does not replace it.
      if (self->structured_) self->text_.clear();
      self->Set(p, self->text_.data(), self->text_.size());
    }
    --self->depth_;
  }

  // libexpat may deliver one run of text in pieces, such as "43" and "38", hence the append; text
  // inside nested elements fails the depth test.
  static void Text(void* data, const XML_Char* s, int length) {
    Reader* self = Of(data);
    if (self->stopped_ != XmpStatus::kOk || self->capture_ < 0 ||
        self->depth_ != self->capture_depth_) {
      return;
    }
    try {
      self->text_.append(s, static_cast<size_t>(length));
    } catch (...) {
      self->Stop(XmpStatus::kOutOfMemory);
    }
  }

  static void Doctype(void* data, const XML_Char*, const XML_Char*,
                      const XML_Char*, int) {
    Of(data)->Stop(XmpStatus::kDoctype);
  }
  static void Entity(void* data, const XML_Char*, int, const XML_Char*, int,
                     const XML_Char*, const XML_Char*, const XML_Char*,
                     const XML_Char*) {
    Of(data)->Stop(XmpStatus::kDoctype);
  }

  XML_Parser parser_;
  std::array<std::optional<std::string>, kGpanoPropertyCount> values_;
  XmpStatus stopped_ = XmpStatus::kOk;
  int depth_ = 0;
  // Whether the open element at each depth is an rdf:Description (depth 0:
  // none, the document).
  std::bitset<kMaxXmpDepth + 1> description_;
  int capture_ = -1;  // the property whose element is open
  // Meaningful only while capture_ is not -1.
  int capture_depth_ = 0;
  bool structured_ = false;  // its element holds elements
  std::string text_;
};

}  // namespace

const char* GpanoPropertyName(GpanoProperty property) {
  return kNames[static_cast<size_t>(property)];
}

// The padding is cut first because zero bytes are not XML. A packet of nothing else becomes empty
// and ends as kMalformed, having no root element.
GpanoValues ReadGpanoValues(std::string_view packet) {
  while (!packet.empty() && packet.back() == '\0') packet.remove_suffix(1);
  GpanoValues result;
  if (packet.size() > INT_MAX) {
    result.status = XmpStatus::kMalformed;
    return result;
  }
  // Declared before the Reader so that it outlives it, and freed on every return.
  const std::unique_ptr<XML_ParserStruct, ParserFree> parser(
      XML_ParserCreateNS(nullptr, kSeparator));
  if (!parser) {
    result.status = XmpStatus::kOutOfMemory;
    return result;
  }
  try {
    Reader reader(parser.get());
    return reader.Parse(packet);
  } catch (...) {
    result.status = XmpStatus::kOutOfMemory;
    return result;
  }
}

}  // namespace globespin
