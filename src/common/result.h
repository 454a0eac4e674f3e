#pragma once
// A value or a complete, user-facing error sentence.
#include <expected>
#include <string>

namespace ori {

template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
    return std::unexpected<std::string>(std::move(message));
}

}  // namespace ori
