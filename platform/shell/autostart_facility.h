#pragma once
// The autostart facility: the Run-key value named after the product, written as the program
// path, one blank and the launch arguments, without quotes.
#include <string>
#include <vector>

#include "platform/win32/registry.h"
#include "src/common/result.h"

namespace ori::shell {

class AutostartFacility {
public:
    AutostartFacility(win32::Registry& registry, std::string value_name, std::string program_path,
                      std::vector<std::string> launch_args);
    Status enable();
    Status disable();
    Result<bool> is_enabled();

private:
    win32::Registry& registry_;
    std::string value_name_;
    std::string program_path_;
    std::vector<std::string> launch_args_;
};

}  // namespace ori::shell
