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

StorageFileOps current_file_ops() {
    std::lock_guard lock(file_ops_mutex());
    return file_ops();
}

void remove_tree(const fs::path& path, std::error_code& ec) {
    if (const auto hook = current_file_ops().remove_all) {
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

namespace {

// The media files that the gallery would list in `folder` (directly in it, links followed).
std::size_t count_gallery_media(const fs::path& folder) {
    std::size_t count = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        if (media_kind_of_name(path.filename().native()) == MediaKind::none) continue;
        std::error_code type_ec;
        if (fs::is_regular_file(path, type_ec)) ++count;
    }
    return count;
}

bool entry_exists(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace

Status delete_default_dirs(App app) {
    // The folders of the root in use must stay: refuse unless a custom root other than the
    // default one is really in use. "Other" means another folder, not another spelling: letter
    // case, a link on the way (the migration records its target resolved, the shell may not
    // resolve the default root) or a bind mount.
    bool default_in_use = !is_custom_storage_active(app);
    const Settings settings = load_settings_locked(app);
    const auto local = app.sh().app_local_data_dir();
    if (!default_in_use && local && settings.storageRoot) {
        const auto local_id = storage_detail::file_id(*local);
        default_in_use = ascii_lower(*settings.storageRoot) == storage_detail::folded_path_text(*local) ||
                         (local_id && local_id == storage_detail::file_id(*settings.storageRoot));
    }
    if (default_in_use) return fail("当前实际使用的是默认存储位置（未配置自定义位置，或其磁盘未接入），不能清理");
    if (migration_running.load()) return fail("正在迁移存储位置，请稍候");

    if (!local) return fail(local.error());
    const fs::path custom(*settings.storageRoot);
    const fs::path in_use[] = {custom / "wallpapers", custom / "backup"};
    std::vector<storage_detail::FileId> in_use_ids;
    for (const fs::path& folder : {custom, in_use[0], in_use[1]})
        if (const auto id = storage_detail::file_id(folder)) in_use_ids.push_back(*id);

    // Nothing is deleted unless everything may go: no folder that holds the storage in use or lies
    // inside it, and no media file that the gallery shows whenever it falls back to the default
    // root (imported while the custom root's disk was missing, for one).
    std::vector<fs::path> present;
    for (const char* name : {"wallpapers", "backup"}) {
        const fs::path folder = *local / name;
        if (!entry_exists(folder)) continue;  // missing: nothing to remove
        if (storage_detail::dir_within_or_equal(folder, custom) ||
            storage_detail::dir_within_or_equal(in_use[0], folder) ||
            storage_detail::dir_within_or_equal(in_use[1], folder) ||
            storage_detail::tree_holds_folder(folder, in_use_ids))
            return fail(fmt::format("默认目录 {} 与当前存储位置重叠，清理会删除正在使用的文件，已取消",
                                    path_to_lossy_string(folder)));
        present.push_back(folder);
    }
    const fs::path default_gallery = *local / "wallpapers";
    if (const std::size_t media = count_gallery_media(default_gallery); media > 0)
        return fail(fmt::format("默认目录 {} 中还有 {} 个媒体文件（可能是自定义存储位置未接入时导入的），为免丢失未做清理。"
                                "请先把需要的文件导入画廊或移走，再清理",
                                path_to_lossy_string(default_gallery), media));

    std::vector<std::string> failures;
    for (const fs::path& folder : present) {
        std::error_code ec;
        storage_detail::remove_tree(folder, ec);
        if (ec) failures.push_back(fmt::format("{}：{}", path_to_lossy_string(folder), os_error_text(ec)));
    }
    if (failures.empty()) return {};
    return fail(fmt::format("部分目录删除失败：{}", fmt::join(failures, "；")));
}

}  // namespace ori
