// JSON strings from bytes that need not be UTF-8 (file names).
#ifndef GLOBESPIN_APP_JSON_TEXT_H_
#define GLOBESPIN_APP_JSON_TEXT_H_

#include <string>
#include <string_view>

namespace globespin::app {

// `bytes` as a quoted JSON string: valid UTF-8 as it is, with '"', '\' and
// control characters escaped; each byte that is not part of valid UTF-8
// (overlong forms, surrogates and code points above U+10FFFF included)
// becomes U+FFFD. Sets `*valid` to whether there was none.
std::string JsonString(std::string_view bytes, bool* valid = nullptr);

// `bytes` as lowercase hexadecimal, two digits a byte.
std::string Hex(std::string_view bytes);

}  // namespace globespin::app

#endif  // GLOBESPIN_APP_JSON_TEXT_H_
