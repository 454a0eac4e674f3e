/*
 * Manages a per-user autostart entry through the injected Registry. enable writes the program path
 * and launch arguments as one REG_SZ value under the Run subkey of HKEY_CURRENT_USER, disable
 * deletes that value, and is_enabled checks whether the value exists. Each call opens and closes
 * its own key, so nothing is held between calls. A nonzero status becomes an error with Windows'
 * text for it, except where a not-found result already means the wanted state.
 */
#include "platform/shell/autostart_facility.h"

#include <fmt/format.h>

#include "platform/win32/desktop_api.h"

namespace ori::shell {

// REG_SZ data is UTF-16 little-endian with a terminating null unit. "ab" becomes 61 00 62 00 00
// 00, six bytes, and enable passes that full size, terminator included.
std::vector<std::uint8_t> reg_sz_bytes(std::u16string_view text) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve((text.size() + 1) * 2);
    for (char16_t u : text) {
        bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

AutostartFacility::AutostartFacility(win32::Registry& registry, std::string value_name, std::string program_path,
                                     std::vector<std::string> launch_args)
    : registry_(registry),
      value_name_(std::move(value_name)),
      program_path_(std::move(program_path)),
      launch_args_(std::move(launch_args)) {}

std::string AutostartFacility::command_line() const {
    std::string text = program_path_;
    // Arguments are appended as given, each after a single space. Program "prog" with ["--x"]
    // gives "prog --x".
    for (const auto& arg : launch_args_) {
        text += ' ';
        text += arg;
    }
    return text;
}

Status AutostartFacility::enable() {
    win32::Hkey key = 0;
    win32::Lstatus status =
        registry_.reg_open_key_ex(win32::HKEY_CURRENT_USER, win32::kRunSubKey, 0, win32::KEY_SET_VALUE, &key);
    if (status != 0)
        return fail(fmt::format("无法打开自启动注册表项: {}", win32::windows_error_text(static_cast<win32::Dword>(status))));
    auto data = reg_sz_bytes(utf8_to_utf16(command_line()));
    status = registry_.reg_set_value_ex(key, utf8_to_utf16(value_name_), 0, win32::REG_SZ, data.data(),
                                        static_cast<win32::Dword>(data.size()));
    // The key is closed before the write status is checked, so it is released on failure as well.
    registry_.reg_close_key(key);
    if (status != 0)
        return fail(fmt::format("无法写入自启动项: {}", win32::windows_error_text(static_cast<win32::Dword>(status))));
    return {};
}

Status AutostartFacility::disable() {
    win32::Hkey key = 0;
    win32::Lstatus status =
        registry_.reg_open_key_ex(win32::HKEY_CURRENT_USER, win32::kRunSubKey, 0, win32::KEY_SET_VALUE, &key);
    // A missing Run key means there is nothing to remove, so disabling again succeeds.
    if (status == static_cast<win32::Lstatus>(win32::ERROR_FILE_NOT_FOUND)) return {};
    if (status != 0)
        return fail(fmt::format("无法打开自启动注册表项: {}", win32::windows_error_text(static_cast<win32::Dword>(status))));
    status = registry_.reg_delete_value(key, utf8_to_utf16(value_name_));
    registry_.reg_close_key(key);
    if (status != 0 && status != static_cast<win32::Lstatus>(win32::ERROR_FILE_NOT_FOUND))
        return fail(fmt::format("无法删除自启动项: {}", win32::windows_error_text(static_cast<win32::Dword>(status))));
    return {};
}

Result<bool> AutostartFacility::is_enabled() {
    win32::Dword type = 0, size = 0;
    // No data buffer is passed, so only the value's type and size are asked for. A zero status
    // means the value exists.
    win32::Lstatus status = registry_.reg_get_value(win32::HKEY_CURRENT_USER, win32::kRunSubKey,
                                                    utf8_to_utf16(value_name_), win32::RRF_RT_REG_SZ, &type, nullptr,
                                                    &size);
    if (status == 0) return true;
    // A value of another type exists all the same.
    if (status == static_cast<win32::Lstatus>(win32::ERROR_UNSUPPORTED_TYPE)) return true;
    if (status == static_cast<win32::Lstatus>(win32::ERROR_FILE_NOT_FOUND)) return false;
    return fail(fmt::format("无法读取自启动项: {}", win32::windows_error_text(static_cast<win32::Dword>(status))));
}

}  // namespace ori::shell
