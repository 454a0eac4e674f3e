// The system message table, as FormatMessageW gives it (with its line end).
#include <cstdint>

#include "platform/mf/mf.h"
#include "platform/win32/desktop_api.h"

namespace ori::mf {

std::string format_message(Hresult hr) {
    // Codes with the NT-status bit are looked up, with it cleared, in the NT table; that table
    // holds nothing this layer produces.
    const auto code = static_cast<std::uint32_t>(hr);
    if (code & 0x10000000u) return {};
    const std::string_view text = win32::system_message(hr);
    return text.empty() ? std::string() : std::string(text) + "\r\n";
}

}  // namespace ori::mf
