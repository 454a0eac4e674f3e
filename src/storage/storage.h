#pragma once
// Storage roots as a whole: the asset-scope extension, the clean-up of the default folders and
// the storage migration.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "src/common/app.h"
#include "src/common/result.h"

namespace ori {

struct MigrateResult {
    std::optional<std::string> warning;
};
std::string serialize_migrate_result(const MigrateResult& result);

// Set while a storage migration runs; writers refuse their work meanwhile.
extern std::atomic<bool> migration_running;

void allow_storage_root_access(App app);
Status delete_default_dirs(App app);

Result<MigrateResult> storage_migration_task(App app, const std::string& new_root);
Result<MigrateResult> run_storage_migration(App app, const std::string& new_root);
Status check_free_space(App app, const std::filesystem::path& target, std::uint64_t bytes);
// Deals with what a move cut short (the program killed, the power gone) left at its target: a
// copy that was never recorded is removed; one that was recorded is kept. Called at start.
void recover_unfinished_migration(App app);

// ---- helpers of the migration ----
// ASCII-case-insensitive comparison of the two path texts.
bool paths_equal_ignore_case(const std::filesystem::path& a, const std::filesystem::path& b);
// `b` is `a` or lies under it, by plain text (ASCII case folded, the platform's separator only).
bool path_within_or_equal(const std::filesystem::path& a, const std::filesystem::path& b);
// True when `path` is missing or a folder without any entry.
bool is_missing_or_empty_dir(const std::filesystem::path& path);
// (regular files, bytes) of the tree under `path`, links followed; unreadable parts are skipped.
std::pair<std::uint64_t, std::uint64_t> dir_totals(const std::filesystem::path& path);

// The file operations the migration and the clean-up use, replaceable so that tests can make a
// copy or a removal fail. An empty member means the std::filesystem call.
struct StorageFileOps {
    std::function<void(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec)>
        copy_file;
    std::function<void(const std::filesystem::path& path, std::error_code& ec)> remove_all;
    // Removes one file, link or empty folder (the migration's deletion of the old folders).
    std::function<void(const std::filesystem::path& path, std::error_code& ec)> remove;
};
void set_storage_file_ops(StorageFileOps ops);

}  // namespace ori
