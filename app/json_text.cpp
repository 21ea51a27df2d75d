/*
 * Writes arbitrary bytes as text that can stand in a JSON record. JsonString walks the input one
 * UTF-8 sequence at a time, with Utf8Length judging what comes next, and replaces what is not
 * valid. Hex keeps every byte, so it can carry the exact name when JsonString reports a loss.
 */
#include "app/json_text.h"

#include <cstdint>
#include <cstdio>

namespace globespin::app {
namespace {

// The length of the valid UTF-8 sequence at the start of `s`, or 0.
size_t Utf8Length(std::string_view s) {
  const auto byte = [&s](size_t i) { return static_cast<uint8_t>(s[i]); };
  // `s` must not be empty; JsonString's loop sees to that.
  const uint8_t lead = byte(0);
  size_t length;
  uint32_t code;
  if (lead < 0x80) return 1;
  // C0 and C1 are left out because they could only begin overlong forms, so the check below needs
  // just lengths 3 and 4.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    // Each following byte adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    code = (code << 6) | (byte(i) & 0x3F);
  }
  const bool overlong =
      (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
  // ED A0 80 decodes to 0xD800 and is refused here; F4 90 80 80 gives 0x110000 and fails the upper
  // limit.
  const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
  if (overlong || surrogate || code > 0x10FFFF) return 0;
  return length;
}

}  // namespace

std::string JsonString(std::string_view bytes, bool* valid) {
  std::string out = "\"";
  bool all_valid = true;
  while (!bytes.empty()) {
    const size_t length = Utf8Length(bytes);
    if (length == 0) {
      out += "\\ufffd";
      all_valid = false;
      // Only one byte is dropped, so a valid character right after a bad byte survives. A cut-off
      // E2 82 gives two replacements.
      bytes.remove_prefix(1);
      continue;
    }
    const char c = bytes[0];
    if (length > 1) {
      out.append(bytes.data(), length);
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<uint8_t>(c) < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x",
                    static_cast<unsigned>(static_cast<uint8_t>(c)));
      out += escaped;
    } else {
      out += c;
    }
    bytes.remove_prefix(length);
  }
  if (valid) *valid = all_valid;
  return out + "\"";
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // char may be signed: without the cast, 0xC3 could give a negative index. As it is, it gives
    // "c3".
    const auto b = static_cast<uint8_t>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

}  // namespace globespin::app
