#pragma once
// UTF-8 and UTF-16 conversions shared by every module. Ill-formed input never fails: each
// ill-formed sequence becomes U+FFFD, as Windows and the Unicode standard's "maximal subpart"
// rule replace it.
#include <string>
#include <string_view>

namespace ori {

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool is_valid_utf8(std::string_view text);
// `bytes` as UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// UTF-8 text as UTF-16 units; ill-formed sequences become U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);
// UTF-16 units as UTF-8 text; unpaired surrogates become U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view units);

}  // namespace ori
