#pragma once
// File-system error text: the system's message followed by " (os error N)".
#include <string>
#include <system_error>

namespace ori {

std::string os_error_text(const std::error_code& ec);
std::string os_error_text(int errno_value);
// The text for the calling thread's current errno.
std::string last_os_error_text();

}  // namespace ori
