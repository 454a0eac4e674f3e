// The registry kept in a JSON file: keys with their values, each value's bytes in hexadecimal.
#include "platform/win32/simulated/file_registry.h"

#include "src/common/utf.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <system_error>

#include "src/common/log.h"
#include "src/common/os_error.h"
#include "src/common/small_file.h"

namespace ori::win32::sim {
namespace {

// Far above what a few autostart values take.
constexpr std::size_t kMaxFileBytes = 1 << 20;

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
    // Read without blocking and with a cap: a FIFO or a device in its place must not hold up the
    // start, nor a huge file fill the memory.
    auto text = read_small_file(file_, kMaxFileBytes);
    if (!text) {
        if (text.error().kind != SmallFileError::missing)
            log_line(fmt::format("[registry] 无法读取注册表文件 {}，按空注册表启动", file_.string()));
        return;
    }
    try {
        nlohmann::json doc = nlohmann::json::parse(*text);
        Store store;
        store[u""] = StoredKey{};
        for (const auto& key : doc.at("keys")) {
            std::u16string path = utf8_to_utf16(key.at("path").get<std::string>());
            StoredKey stored{path, {}};
            for (const auto& v : key.at("values")) {
                std::u16string name = utf8_to_utf16(v.at("name").get<std::string>());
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
            values.push_back({{"name", utf16_to_utf8_lossy(v.name)}, {"type", v.value.type}, {"data", hex(v.value.bytes)}});
        keys.push_back({{"path", utf16_to_utf8_lossy(key.path)}, {"values", std::move(values)}});
    }
    const std::string text = nlohmann::json{{"keys", std::move(keys)}}.dump(2) + "\n";

    // Written beside the file, flushed, then renamed over it, so the file is always whole.
    std::error_code ec;
    if (file_.has_parent_path()) std::filesystem::create_directories(file_.parent_path(), ec);
    if (auto replaced = replace_file(file_, text); !replaced) {
        log_line(fmt::format("[registry] 写入注册表文件失败: {}: {}", file_.string(), os_error_text(replaced.error().error)));
        return static_cast<Lstatus>(ERROR_WRITE_FAULT);
    }
    return 0;
}

}  // namespace ori::win32::sim
