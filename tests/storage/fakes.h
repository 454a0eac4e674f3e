#pragma once
// Small stand-ins for the storage tests: a volume layer that answers what the test says, a clock
// that only moves when slept on (or when the test moves it), and a unique temporary folder.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32/simulated/real_volumes.h"
#include "platform/win32/volumes.h"
#include "src/common/clock.h"

namespace ori::test_support {

class FakeVolumes final : public win32::Volumes {
public:
    // Every path lies on `root` unless the test says otherwise; with `real_roots`, on the mount
    // that really holds it (so that the volume information is the real disk's).
    std::filesystem::path root = "/";
    bool real_roots = false;
    unsigned type = win32::DRIVE_FIXED;
    std::uint64_t free_bytes = 1ull << 50;
    std::optional<std::string> free_space_error;
    std::vector<std::filesystem::path> asked_free_space;

    std::filesystem::path drive_root(const std::filesystem::path& path) override {
        return real_roots ? real_.drive_root(path) : root;
    }
    unsigned get_drive_type(const std::filesystem::path& r) override {
        return r.empty() ? win32::DRIVE_NO_ROOT_DIR : type;
    }
    bool get_disk_free_space_ex(const std::filesystem::path& r, std::uint64_t* free_to_caller, std::uint64_t* total,
                                std::uint64_t* total_free, std::string* error) override {
        asked_free_space.push_back(r);
        if (free_space_error) {
            *error = *free_space_error;
            return false;
        }
        *free_to_caller = free_bytes;
        if (total) *total = free_bytes * 2;
        if (total_free) *total_free = free_bytes;
        return true;
    }
    // The real file system's.
    bool get_volume_information(const std::filesystem::path& r, std::string* name, std::uint32_t* longest,
                                std::string* error) override {
        return real_.get_volume_information(r, name, longest, error);
    }

private:
    win32::sim::RealVolumes real_;
};

class FakeClock final : public Clock {
public:
    time_point now() override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void sleep_for(duration d) override {
        std::function<void(duration)> hook;
        {
            std::lock_guard lock(mutex_);
            now_ += d;
            slept_ += d;
            ++sleeps_;
            hook = on_sleep;
        }
        if (hook) hook(elapsed());
    }
    void advance(duration d) {
        std::lock_guard lock(mutex_);
        now_ += d;
    }
    duration elapsed() {
        std::lock_guard lock(mutex_);
        return now_ - start_;
    }
    duration slept() {
        std::lock_guard lock(mutex_);
        return slept_;
    }
    int sleeps() {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }
    // Called after every sleep with the time elapsed since the clock was made.
    std::function<void(duration)> on_sleep;

private:
    std::mutex mutex_;
    time_point start_ = time_point(std::chrono::hours(1000));
    time_point now_ = start_;
    duration slept_{};
    int sleeps_ = 0;
};

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "ori-storage-") {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = std::filesystem::canonical(pattern);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace ori::test_support
