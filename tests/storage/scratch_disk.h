#pragma once
// Real disks for the storage tests: a small tmpfs or a loop-mounted ext4 image on a mount point of
// its own under a fresh temporary folder, unmounted (and the image removed) when the object goes.
// Mounting needs root; without it, or without the tools, `reason()` says why and tests skip.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

namespace ori::test_support {

class ScratchDisk {
public:
    enum Kind { tmpfs, ext4 };

    ScratchDisk(Kind kind, std::uint64_t bytes) {
        std::string pattern = (std::filesystem::temp_directory_path() / "ori-disk-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            reason_ = "mkdtemp failed";
            return;
        }
        base_ = pattern;
        mount_point_ = base_ / "mnt";
        std::filesystem::create_directories(mount_point_);
        if (::geteuid() != 0) {
            reason_ = "mounting a scratch disk needs root";
            return;
        }
        if (kind == tmpfs) {
            const std::string options = fmt::format("size={},mode=0755", bytes);
            if (::mount("ori-scratch", mount_point_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
                reason_ = fmt::format("cannot mount a tmpfs: {}", std::strerror(errno));
                return;
            }
        } else {
            image_ = base_ / "disk.img";
            const std::string make = fmt::format("truncate -s {} '{}' && mkfs.ext4 -q -F -m 0 '{}' >/dev/null 2>&1",
                                                 bytes, image_.string(), image_.string());
            if (std::system(make.c_str()) != 0) {
                reason_ = "cannot make an ext4 image (truncate, mkfs.ext4)";
                return;
            }
            if (!remount()) {
                reason_ = "cannot loop-mount an ext4 image (no free loop device?)";
                return;
            }
        }
        mounted_ = true;
    }

    // Plugs an ext4 disk in again after unmount(), with what it held.
    bool remount() {
        if (image_.empty() || mounted_) return mounted_;
        const std::string command =
            fmt::format("mount -o loop '{}' '{}' 2>/dev/null", image_.string(), mount_point_.string());
        mounted_ = std::system(command.c_str()) == 0;
        return mounted_;
    }

    ~ScratchDisk() {
        unmount();
        std::error_code ec;
        if (!base_.empty()) std::filesystem::remove_all(base_, ec);
    }

    ScratchDisk(const ScratchDisk&) = delete;
    ScratchDisk& operator=(const ScratchDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& reason() const { return reason_; }
    const std::filesystem::path& path() const { return mount_point_; }

    // Takes the disk away (as when it is pulled out); its mount point stays, empty.
    void unmount() {
        if (!mounted_) return;
        // The loop device of an ext4 image is freed with its last mount (mount -o loop sets autoclear).
        if (::umount2(mount_point_.c_str(), 0) != 0) ::umount2(mount_point_.c_str(), MNT_DETACH);
        mounted_ = false;
    }

    // Fills the disk with one file, `name` under the mount point, until nothing more fits.
    void fill(const std::string& name = "filler") {
        const std::filesystem::path file = mount_point_ / name;
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return;
        for (std::size_t block : {std::size_t{64 * 1024}, std::size_t{1}}) {
            const std::string bytes(block, 'f');
            while (::write(fd, bytes.data(), bytes.size()) > 0) {
            }
        }
        ::fsync(fd);
        ::close(fd);
    }

private:
    std::filesystem::path base_, mount_point_, image_;
    bool mounted_ = false;
    std::string reason_;
};

}  // namespace ori::test_support
