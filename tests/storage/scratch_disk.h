#pragma once
// Real disks for the storage tests, each on a mount point of its own under a fresh temporary
// folder: a small tmpfs, a loop-mounted ext4 image, or an exFAT or FAT32 image on a loop device
// mounted through FUSE (disks that ignore letter case, as USB disks and Windows' disks do; this
// kernel has no vfat driver, so FAT32 goes through fusefat). Unmounted,
// the loop device detached and the image removed when the object goes, whatever the test did.
// Mounting needs root and the tools; without them `reason()` says why and tests skip.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

namespace ori::test_support {

class ScratchDisk {
public:
    enum Kind { tmpfs, ext4, exfat, fat32 };

    ScratchDisk(Kind kind, std::uint64_t bytes) : kind_(kind) {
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
            mounted_ = true;
            return;
        }
        image_ = base_ / "disk.img";
        if (kind == ext4) {
            const std::string make = fmt::format("truncate -s {} '{}' && mkfs.ext4 -q -F -m 0 '{}' >/dev/null 2>&1",
                                                 bytes, image_.string(), image_.string());
            if (std::system(make.c_str()) != 0) {
                reason_ = "cannot make an ext4 image (truncate, mkfs.ext4)";
                return;
            }
        } else {
            const char* tools = kind == exfat
                                    ? "command -v mkfs.exfat >/dev/null && command -v mount.exfat-fuse >/dev/null"
                                    : "command -v mkfs.fat >/dev/null && command -v fusefat >/dev/null";
            if (std::system(tools) != 0) {
                reason_ = kind == exfat ? "no exFAT tools (exfatprogs, exfat-fuse)" : "no FAT tools (dosfstools, fusefat)";
                return;
            }
            if (::access("/dev/fuse", R_OK | W_OK) != 0) {
                reason_ = "no /dev/fuse here";
                return;
            }
            const std::string make = fmt::format("truncate -s {} '{}'", bytes, image_.string());
            const auto format = [&] {
                return kind == exfat ? fmt::format("mkfs.exfat '{}' >/dev/null 2>&1", loop_device_)
                                     : fmt::format("mkfs.fat -F 32 '{}' >/dev/null 2>&1", loop_device_);
            };
            if (std::system(make.c_str()) != 0 || !attach_loop() || std::system(format().c_str()) != 0) {
                reason_ = fmt::format("cannot make an {} disk (losetup, mkfs)", kind_name());
                return;
            }
        }
        if (!remount()) reason_ = fmt::format("cannot mount the {} image (no free loop device?)", kind_name());
    }

    ~ScratchDisk() {
        unmount();
        detach_loop();
        std::error_code ec;
        if (!base_.empty()) std::filesystem::remove_all(base_, ec);
    }

    ScratchDisk(const ScratchDisk&) = delete;
    ScratchDisk& operator=(const ScratchDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& reason() const { return reason_; }
    const std::filesystem::path& path() const { return mount_point_; }

    // Plugs the disk in again after unmount(), with what it held.
    bool remount() {
        if (image_.empty() || mounted_) return mounted_;
        if (kind_ == ext4) {
            // The loop device of an ext4 image is freed with its last mount (mount -o loop sets autoclear).
            const std::string command =
                fmt::format("mount -o loop '{}' '{}' 2>/dev/null", image_.string(), mount_point_.string());
            (void)std::system(command.c_str());
        } else if (attach_loop()) {
            // fusefat names the device as the mount's source only when told to (fsname), as a
            // kernel driver would; it mounts as fuseblk either way.
            const std::string command =
                kind_ == exfat
                    ? fmt::format("mount.exfat-fuse '{}' '{}' >/dev/null 2>&1", loop_device_, mount_point_.string())
                    : fmt::format("fusefat -o rw+,blkdev,fsname='{0}' '{0}' '{1}' >/dev/null 2>&1", loop_device_,
                                  mount_point_.string());
            (void)std::system(command.c_str());
        }
        // What the mount point shows, not what the tool answered, says whether the disk is there.
        mounted_ = is_mount_point();
        return mounted_;
    }

    // Takes the disk away (as when it is pulled out); its mount point stays, empty.
    void unmount() {
        if (!mounted_ && !is_mount_point()) return;
        for (int tries = 0; tries < 8 && is_mount_point(); ++tries)
            if (::umount2(mount_point_.c_str(), 0) != 0) ::umount2(mount_point_.c_str(), MNT_DETACH);
        mounted_ = false;
        // The FUSE daemon lets go of the device when it has seen the unmount; detaching now marks
        // the device to go with its last user.
        detach_loop();
    }

    // Takes the disk away while files on it may be open (umount -l): the mount point shows the
    // empty folder beneath at once, and open files keep the disk alive until they are closed.
    void lazy_unmount() {
        if (!mounted_) return;
        ::umount2(mount_point_.c_str(), MNT_DETACH);
        mounted_ = false;
    }

    // Writes back what the disk holds in memory (sync -f): from here on it survives a power cut.
    bool sync() const {
        const int fd = ::open(mount_point_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool done = ::syncfs(fd) == 0;
        ::close(fd);
        return done;
    }

    // A power cut on an ext4 disk: the journal's committed part is kept, nothing after it is
    // written (no more write-back of cached data). Unmount and remount to see what survived.
    bool power_cut() {
        if (kind_ != ext4 || !mounted_) return false;
        // EXT4_IOC_SHUTDOWN with EXT4_GOING_FLAGS_LOGFLUSH.
        constexpr unsigned long kShutdown = _IOR('X', 125, std::uint32_t);
        std::uint32_t flags = 1;
        const int fd = ::open(mount_point_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool done = ::ioctl(fd, kShutdown, &flags) == 0;
        ::close(fd);
        return done;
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
    // A disk is mounted there when the mount point lies on another device than its folder (or is
    // a file system in user space whose daemon is gone).
    bool is_mount_point() const {
        if (base_.empty()) return false;
        struct stat point {}, parent {};
        if (::stat(mount_point_.c_str(), &point) != 0) return errno == ENOTCONN;
        return ::stat(base_.c_str(), &parent) == 0 && point.st_dev != parent.st_dev;
    }

    const char* kind_name() const {
        return kind_ == ext4 ? "ext4" : kind_ == exfat ? "exFAT" : kind_ == fat32 ? "FAT32" : "tmpfs";
    }

    bool attach_loop() {
        if (!loop_device_.empty()) return true;
        const std::string command = fmt::format("losetup -f --show '{}' 2>/dev/null", image_.string());
        FILE* out = ::popen(command.c_str(), "r");
        if (!out) return false;
        char line[256] = {};
        const bool read = std::fgets(line, sizeof line, out) != nullptr;
        const int status = ::pclose(out);
        if (!read || status != 0) return false;
        loop_device_ = line;
        while (!loop_device_.empty() && (loop_device_.back() == '\n' || loop_device_.back() == ' '))
            loop_device_.pop_back();
        return !loop_device_.empty();
    }

    void detach_loop() {
        if (loop_device_.empty()) return;
        (void)std::system(fmt::format("losetup -d '{}' 2>/dev/null", loop_device_).c_str());
        loop_device_.clear();
    }

    Kind kind_;
    std::filesystem::path base_, mount_point_, image_;
    std::string loop_device_;  // of an exFAT or FAT32 image; ext4 images get theirs from mount -o loop
    bool mounted_ = false;
    std::string reason_;
};

}  // namespace ori::test_support
