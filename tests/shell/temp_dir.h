/*
 * Creates a folder named after the process id and a per-process counter under the system temp
 * folder, and deletes it with its contents when the object goes away.
 */
#pragma once
// A unique temporary folder per test, removed afterwards.
#include <atomic>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace ori::testing {

class TempDir {
public:
    TempDir() {
        static std::atomic<int> counter{0};
        path_ = std::filesystem::temp_directory_path() /
                ("ori-shell-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        // Clears anything left over under the same name before the folder is created.
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
        path_ = std::filesystem::canonical(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace ori::testing
