#include "src/common/os_error.h"

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

namespace ori {

std::string os_error_text(int errno_value) {
    char buffer[256];
    // GNU strerror_r returns the message pointer, which may or may not be `buffer`.
    const char* message = strerror_r(errno_value, buffer, sizeof buffer);
    return fmt::format("{} (os error {})", message, errno_value);
}

std::string os_error_text(const std::error_code& ec) {
    if (ec.category() == std::generic_category() || ec.category() == std::system_category())
        return os_error_text(ec.value());
    return fmt::format("{} (os error {})", ec.message(), ec.value());
}

std::string last_os_error_text() { return os_error_text(errno); }

}  // namespace ori
