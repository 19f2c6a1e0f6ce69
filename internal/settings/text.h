// Small UTF-8 text helpers for the settings checks: names and addresses are trimmed of Unicode
// white space, region codes are counted in characters and upper-cased, process names are
// compared without letter case. Bytes that are not valid UTF-8 pass through unchanged and count
// as one character each.
//
// Case mapping covers ASCII, Latin-1 letters and Cyrillic — what region codes and executable
// names are written in — so results never depend on the process locale.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace vb::settings {

std::string trimSpace(std::string_view s);
std::string toUpper(std::string_view s);
std::string toLower(std::string_view s);
size_t runeCount(std::string_view s);

}  // namespace vb::settings
