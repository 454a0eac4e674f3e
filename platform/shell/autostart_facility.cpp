#include "platform/shell/autostart_facility.h"

#include <fmt/format.h>

#include "platform/win32/desktop_api.h"

namespace ori::shell {

namespace {

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

void append_utf16(std::u16string& out, char32_t cp) {
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 | (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 | (cp & 0x3FF)));
    }
}

constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

std::u16string utf8_to_utf16(std::string_view s) {
    std::u16string out;
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        char32_t cp = 0;
        if (c < 0x80) {
            out.push_back(c);
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        }
        bool ok = len != 0 && i + len <= s.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
                   cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
            ok = false;
        if (!ok) {
            out.push_back(static_cast<char16_t>(kReplacement));
            ++i;
            continue;
        }
        append_utf16(out, cp);
        i += len;
    }
    return out;
}

std::string utf16_to_utf8_lossy(std::u16string_view units) {
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            char32_t cp = 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            append_utf8(out, cp);
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            append_utf8(out, kReplacement);
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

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
    registry_.reg_close_key(key);
    if (status != 0)
        return fail(fmt::format("无法写入自启动项: {}", win32::windows_error_text(static_cast<win32::Dword>(status))));
    return {};
}

Status AutostartFacility::disable() {
    win32::Hkey key = 0;
    win32::Lstatus status =
        registry_.reg_open_key_ex(win32::HKEY_CURRENT_USER, win32::kRunSubKey, 0, win32::KEY_SET_VALUE, &key);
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
