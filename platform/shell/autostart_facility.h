#pragma once
// The autostart facility: the Run-key value named after the product, written as the program
// path, one blank and the launch arguments, without quotes.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/registry.h"
#include "src/common/result.h"
#include "src/common/utf.h"

namespace ori::shell {

class AutostartFacility {
public:
    AutostartFacility(win32::Registry& registry, std::string value_name, std::string program_path,
                      std::vector<std::string> launch_args);
    Status enable();
    // Deleting a value that does not exist succeeds.
    Status disable();
    // Whether the value exists (of any type).
    Result<bool> is_enabled();

    // The text that `enable` writes.
    std::string command_line() const;

private:
    win32::Registry& registry_;
    std::string value_name_;
    std::string program_path_;
    std::vector<std::string> launch_args_;
};

using ori::utf16_to_utf8_lossy;
using ori::utf8_to_utf16;
// REG_SZ data: the units in little-endian order followed by one NUL unit.
std::vector<std::uint8_t> reg_sz_bytes(std::u16string_view text);

}  // namespace ori::shell
