#pragma once
// Storage roots as a whole: the asset-scope extension, the clean-up of the default folders and
// the storage migration.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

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

}  // namespace ori
