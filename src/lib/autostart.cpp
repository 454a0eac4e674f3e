// Rewrites an existing Run-key value into the one form the program writes itself: the program
// path in double quotes and "--hidden". Only logs; never fails the start-up.
#include "src/lib/autostart.h"

#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "config/app_config.h"
#include "platform/shell/autostart_facility.h"
#include "src/common/log.h"

namespace ori {

namespace {

bool is_unicode_white_space(char16_t u) {
    return (u >= 0x09 && u <= 0x0D) || u == 0x20 || u == 0x85 || u == 0xA0 || u == 0x1680 ||
           (u >= 0x2000 && u <= 0x200A) || u == 0x2028 || u == 0x2029 || u == 0x202F || u == 0x205F || u == 0x3000;
}

// The program path inside the value: between a leading quote and the next one (or the end),
// else before the first " -", else the whole text.
std::u16string program_path_of(const std::u16string& trimmed) {
    if (!trimmed.empty() && trimmed.front() == u'"') {
        auto close = trimmed.find(u'"', 1);
        return trimmed.substr(1, close == std::u16string::npos ? std::u16string::npos : close - 1);
    }
    if (auto dash = trimmed.find(u" -"); dash != std::u16string::npos) return trimmed.substr(0, dash);
    return trimmed;
}

}  // namespace

void normalize_autostart_entry(App app) {
    if (!app.registry) return;
    win32::Registry& registry = *app.registry;
    std::string name(kProductName);
    if (auto context = app.sh().context(); context && !context->package.name.empty()) name = context->package.name;
    const std::u16string value_name = shell::utf8_to_utf16(name);

    win32::Dword type = 0, size = 0;
    if (registry.reg_get_value(win32::HKEY_CURRENT_USER, win32::kRunSubKey, value_name, win32::RRF_RT_REG_SZ, &type,
                               nullptr, &size) != 0 ||
        size < 2)
        return;
    std::vector<std::uint8_t> buffer(size);
    win32::Dword read = size;
    if (registry.reg_get_value(win32::HKEY_CURRENT_USER, win32::kRunSubKey, value_name, win32::RRF_RT_REG_SZ, &type,
                               buffer.data(), &read) != 0 ||
        read > size)
        return;

    // UTF-16LE units; a trailing odd byte is not a unit.
    std::u16string units;
    for (win32::Dword i = 0; i + 1 < read; i += 2)
        units.push_back(static_cast<char16_t>(buffer[i] | (static_cast<char16_t>(buffer[i + 1]) << 8)));
    std::u16string stored16 = units;
    while (!stored16.empty() && stored16.back() == u'\0') stored16.pop_back();
    const std::string stored = shell::utf16_to_utf8_lossy(stored16);

    std::u16string trimmed = stored16;
    while (!trimmed.empty() && is_unicode_white_space(trimmed.back())) trimmed.pop_back();
    const std::string path = shell::utf16_to_utf8_lossy(program_path_of(trimmed));

    if (path.empty()) {
        log_line(fmt::format("[autostart] 启动项内容无法解析，跳过规范化: {}", stored));
        return;
    }
    std::error_code ec;
    // A NUL inside the path would cut the name short at the system call: no file has such a name.
    if (path.find('\0') != std::string::npos || !std::filesystem::is_regular_file(std::filesystem::path(path), ec)) {
        log_line(fmt::format("[autostart] 启动项指向的 exe 不存在，跳过规范化（换过目录或解析异常）: {}", path));
        return;
    }

    const std::string canonical = fmt::format("\"{}\" {}", path, "--hidden");
    if (canonical == stored) return;

    win32::Hkey key = 0;
    win32::Lstatus status = registry.reg_open_key_ex(win32::HKEY_CURRENT_USER, win32::kRunSubKey, 0,
                                                     win32::KEY_READ | win32::KEY_SET_VALUE, &key);
    if (status == 0) {
        auto data = shell::reg_sz_bytes(shell::utf8_to_utf16(canonical));
        status = registry.reg_set_value_ex(key, value_name, 0, win32::REG_SZ, data.data(),
                                           static_cast<win32::Dword>(data.size()));
        registry.reg_close_key(key);
    }
    if (status != 0) {
        log_line(fmt::format("[autostart] 规范化启动项失败（不影响本次运行）: Win32 错误码 {}", status));
        return;
    }
    log_line(fmt::format("[autostart] 启动项已规范化: {}", canonical));
}

}  // namespace ori
