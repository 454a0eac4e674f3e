// Storage roots as a whole: the asset-scope extension and the clean-up of the default folders.
#include "src/storage/storage.h"

#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "src/common/log.h"
#include "src/common/os_error.h"
#include "src/gallery/gallery.h"
#include "src/settings/settings.h"
#include "src/storage/storage_internal.h"

namespace ori {
namespace fs = std::filesystem;

std::atomic<bool> migration_running{false};

namespace {

std::mutex& file_ops_mutex() {
    static std::mutex mutex;
    return mutex;
}

StorageFileOps& file_ops() {
    static StorageFileOps ops;
    return ops;
}

std::string ascii_lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace

namespace storage_detail {

void copy_file_replacing(const fs::path& from, const fs::path& to, std::error_code& ec) {
    std::function<void(const fs::path&, const fs::path&, std::error_code&)> hook;
    {
        std::lock_guard lock(file_ops_mutex());
        hook = file_ops().copy_file;
    }
    if (hook) {
        hook(from, to, ec);
        return;
    }
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
}

void remove_tree(const fs::path& path, std::error_code& ec) {
    std::function<void(const fs::path&, std::error_code&)> hook;
    {
        std::lock_guard lock(file_ops_mutex());
        hook = file_ops().remove_all;
    }
    if (hook) {
        hook(path, ec);
        return;
    }
    fs::remove_all(path, ec);
}

std::string folded_path_text(const fs::path& path) { return ascii_lower(path_to_lossy_string(path)); }

}  // namespace storage_detail

void set_storage_file_ops(StorageFileOps ops) {
    std::lock_guard lock(file_ops_mutex());
    file_ops() = std::move(ops);
}

std::string serialize_migrate_result(const MigrateResult& result) {
    nlohmann::json object = nlohmann::json::object();
    object["warning"] = result.warning ? nlohmann::json(*result.warning) : nlohmann::json(nullptr);
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void allow_storage_root_access(App app) {
    const Settings settings = load_settings_locked(app);
    if (!settings.storageRoot) return;
    const fs::path root(*settings.storageRoot);
    std::error_code ec;
    // A custom root whose disk is not connected stays out of the scope until the next start.
    if (!fs::is_directory(root, ec)) return;
    if (auto added = app.sh().allow_asset_directory(root, true); !added)
        log_line(fmt::format("[storage] 扩展 asset 访问范围失败: {}", added.error()));
}

Status delete_default_dirs(App app) {
    // The folders of the root in use must stay: refuse unless a custom root other than the
    // default one is really in use.
    bool default_in_use = !is_custom_storage_active(app);
    if (!default_in_use) {
        const Settings settings = load_settings_locked(app);
        if (auto local = app.sh().app_local_data_dir(); local && settings.storageRoot) {
            default_in_use = ascii_lower(*settings.storageRoot) == storage_detail::folded_path_text(*local);
        }
    }
    if (default_in_use) return fail("当前实际使用的是默认存储位置（未配置自定义位置，或其磁盘未接入），不能清理");
    if (migration_running.load()) return fail("正在迁移存储位置，请稍候");

    auto root = app.sh().app_local_data_dir();
    if (!root) return fail(root.error());

    std::vector<std::string> failures;
    for (const char* name : {"wallpapers", "backup"}) {
        const fs::path folder = *root / name;
        std::error_code ec;
        const auto st = fs::status(folder, ec);
        if (ec || st.type() == fs::file_type::not_found) continue;  // missing: nothing to remove
        storage_detail::remove_tree(folder, ec);
        if (ec) failures.push_back(fmt::format("{}：{}", path_to_lossy_string(folder), os_error_text(ec)));
    }
    if (failures.empty()) return {};
    return fail(fmt::format("部分目录删除失败：{}", fmt::join(failures, "；")));
}

Result<MigrateResult> storage_migration_task(App app, const std::string& new_root) {
    return run_storage_migration(app, new_root);
}

}  // namespace ori
