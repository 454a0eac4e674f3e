// The registry kept in a JSON file: keys with their values, each value's bytes in hexadecimal.
#include "platform/win32/simulated/file_registry.h"

#include <fmt/format.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "src/common/log.h"
#include "src/common/os_error.h"

namespace ori::win32::sim {
namespace {

std::string utf8(const std::u16string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp < 0xE000) {
            cp = 0xFFFD;
        }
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
    return out;
}

std::u16string utf16(const std::string& text) {
    std::u16string out;
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        char32_t cp = 0xFFFD;
        std::size_t len = 1;
        auto cont = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[i + k]) & 0x3F); };
        if (c < 0x80) {
            cp = c;
        } else if ((c >> 5) == 0x6 && i + 1 < text.size()) {
            cp = ((c & 0x1F) << 6) | cont(1);
            len = 2;
        } else if ((c >> 4) == 0xE && i + 2 < text.size()) {
            cp = ((c & 0x0F) << 12) | (cont(1) << 6) | cont(2);
            len = 3;
        } else if ((c >> 3) == 0x1E && i + 3 < text.size()) {
            cp = ((c & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
            len = 4;
        }
        i += len;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    for (auto b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

std::vector<std::uint8_t> unhex(const std::string& text) {
    if (text.size() % 2) throw std::runtime_error("odd hex length");
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace

FileRegistry::FileRegistry(std::filesystem::path file) : file_(std::move(file)) {
    std::error_code ec;
    if (!std::filesystem::exists(file_, ec)) return;
    try {
        std::ifstream in(file_, std::ios::binary);
        nlohmann::json doc = nlohmann::json::parse(in);
        Store store;
        store[u""] = StoredKey{};
        for (const auto& key : doc.at("keys")) {
            std::u16string path = utf16(key.at("path").get<std::string>());
            StoredKey stored{path, {}};
            for (const auto& v : key.at("values")) {
                std::u16string name = utf16(v.at("name").get<std::string>());
                stored.values[fold_registry_name(name)] =
                    StoredValue{name, Value{v.at("type").get<Dword>(), unhex(v.at("data").get<std::string>())}};
            }
            store[fold_registry_name(path)] = std::move(stored);
        }
        replace_store(std::move(store));
        create_key(kRunSubKey);
    } catch (const std::exception& e) {
        log_line(fmt::format("[registry] 无法读取注册表文件 {}，按空注册表启动: {}", file_.string(), e.what()));
    }
}

Lstatus FileRegistry::persist(const Store& store) {
    nlohmann::json keys = nlohmann::json::array();
    for (const auto& [folded, key] : store) {
        if (folded.empty() && key.values.empty()) continue;
        nlohmann::json values = nlohmann::json::array();
        for (const auto& [vfolded, v] : key.values)
            values.push_back({{"name", utf8(v.name)}, {"type", v.value.type}, {"data", hex(v.value.bytes)}});
        keys.push_back({{"path", utf8(key.path)}, {"values", std::move(values)}});
    }
    const std::string text = nlohmann::json{{"keys", std::move(keys)}}.dump(2) + "\n";

    // Write beside the file, then rename over it, so the file is always whole.
    std::filesystem::path temp = file_;
    temp += ".tmp";
    std::error_code ec;
    if (file_.has_parent_path()) std::filesystem::create_directories(file_.parent_path(), ec);
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        if (!out) {
            log_line(fmt::format("[registry] 写入注册表文件失败: {}", file_.string()));
            std::filesystem::remove(temp, ec);
            return static_cast<Lstatus>(ERROR_WRITE_FAULT);
        }
    }
    std::filesystem::rename(temp, file_, ec);
    if (ec) {
        log_line(fmt::format("[registry] 写入注册表文件失败: {}: {}", file_.string(), os_error_text(ec)));
        std::filesystem::remove(temp, ec);
        return static_cast<Lstatus>(ERROR_WRITE_FAULT);
    }
    return 0;
}

}  // namespace ori::win32::sim
