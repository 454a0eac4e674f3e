/*
 * Answers Windows volume queries (drive type, file system name and name length, free space) from
 * the Linux mount table. Each query rereads the mountinfo_ file through read_mounts, so changes in
 * the mount table show at once. mount_at picks the mount whose point is exactly the given root.
 * get_drive_type sorts that mount by file system type and, for local disks, by the removable flag
 * under sys_root_. get_volume_information maps the type to its Windows name, using the FUSE
 * subtype or, for fuseblk, the device's signature from libblkid or udev.
 */
#include "platform/win32/simulated/real_volumes.h"

#include <blkid/blkid.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "src/common/os_error.h"

namespace ori::win32::sim {
namespace fs = std::filesystem;

namespace {

// mountinfo escapes blanks, tabs, line breaks and backslashes in paths as \ooo.
std::string unescape_octal(std::string_view text) {
    // Any byte not part of a three-digit octal escape is copied as is, e.g. "/mnt/my\040disk"
    // becomes "/mnt/my disk" (0*64 + 4*8 + 0 = 32, a blank).
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto is_octal = [](char c) { return c >= '0' && c <= '7'; };
        if (text[i] == '\\' && i + 3 < text.size() && is_octal(text[i + 1]) && is_octal(text[i + 2]) &&
            is_octal(text[i + 3])) {
            out.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0')));
            i += 3;
            continue;
        }
        out.push_back(text[i]);
    }
    return out;
}

// RAM-backed types are checked first in get_drive_type, so they are never taken for local disks.
bool is_ram_fs(std::string_view type) { return type == "tmpfs" || type == "ramfs" || type == "devtmpfs"; }

bool is_optical_fs(std::string_view type) { return type == "iso9660" || type == "udf"; }

// Matched exactly, so a FUSE type appears here only under its full "fuse.<subtype>" name.
bool is_network_fs(std::string_view type) {
    static constexpr std::string_view kinds[] = {
        "nfs",  "nfs4", "cifs",      "smb3",        "smbfs",  "ncpfs",  "9p",   "afs",   "ceph",
        "glusterfs", "lustre", "davfs", "sshfs", "fuse.sshfs", "fuse.rclone", "fuse.s3fs",
        "fuse.gvfsd-fuse", "fuse.glusterfs", "fuse.davfs2", "fuse.curlftpfs", "fuse.ceph"};
    return std::find(std::begin(kinds), std::end(kinds), type) != std::end(kinds);
}

// Types on none of these lists give DRIVE_UNKNOWN; fuseblk and overlay count as local disks here.
bool is_local_disk_fs(std::string_view type) {
    static constexpr std::string_view kinds[] = {
        "ext2", "ext3", "ext4",  "xfs",   "btrfs", "f2fs",  "jfs",  "reiserfs", "zfs",     "bcachefs",
        "vfat", "msdos", "exfat", "ntfs", "ntfs3", "fuseblk", "hfs", "hfsplus", "nilfs2", "overlay"};
    return std::find(std::begin(kinds), std::end(kinds), type) != std::end(kinds);
}

// The canonical form of a path that may not exist (yet): canonical as far as it exists.
fs::path canonical_or_near(const fs::path& path) {
    // Tries a full canonical path first, then weakly_canonical (kept only when absolute), then an
    // absolute, lexically normalised path; on every error the result is empty.
    std::error_code ec;
    fs::path p = fs::canonical(path, ec);
    if (!ec) return p;
    p = fs::weakly_canonical(path, ec);
    if (!ec && p.is_absolute()) return p;
    p = fs::absolute(path, ec);
    return ec ? fs::path() : p.lexically_normal();
}

// Whether mount point `mp` is `path` or one of its parents, by whole components.
bool mount_holds(const std::string& mp, const std::string& path) {
    // The root mount holds every absolute path; any other point must be followed by '/' or the
    // end, so "/mnt" holds "/mnt/usb" and "/mnt" but not "/mntx".
    if (mp == "/") return !path.empty() && path.front() == '/';
    if (path.size() < mp.size() || path.compare(0, mp.size(), mp) != 0) return false;
    return path.size() == mp.size() || path[mp.size()] == '/';
}

// A file system's name as Windows gives it, from the name Linux, a FUSE driver or a disk's
// signature gives it (with the FAT version where known).
std::string windows_fs_name(const std::string& type, const std::string& version) {
    // FAT12 and FAT16 give "FAT"; any other version, the empty one included, gives "FAT32".
    if (type == "vfat" || type == "msdos" || type == "fat" || type == "fusefat" || type == "fatfs")
        return version == "FAT12" || version == "FAT16" ? "FAT" : "FAT32";
    if (type == "exfat") return "exFAT";
    if (type == "ntfs" || type == "ntfs3" || type == "ntfs-3g") return "NTFS";
    return type;
}

// udev's record of a block device: its lines "E:ID_FS_TYPE=vfat", "E:ID_FS_VERSION=FAT32".
std::pair<std::string, std::string> udev_signature(dev_t device) {
    // A missing record file leaves the loop unrun and both strings empty; where a line repeats,
    // the last one wins.
    std::ifstream in(fmt::format("/run/udev/data/b{}:{}", ::major(device), ::minor(device)));
    std::string line, type, version;
    while (std::getline(in, line)) {
        // rfind(prefix, 0) == 0 is a prefix test; 13 and 16 are the lengths of the two prefixes.
        if (line.rfind("E:ID_FS_TYPE=", 0) == 0) type = line.substr(13);
        if (line.rfind("E:ID_FS_VERSION=", 0) == 0) version = line.substr(16);
    }
    return {type, version};
}

// The file system that the signature on the block device `source` names, and its version; empty
// when it cannot be read. libblkid reads the disk itself (it needs read access to the device);
// udev's record of it is readable by everyone.
std::pair<std::string, std::string> block_device_signature(const std::string& source) {
    struct stat st {};
    // Only block devices under /dev are probed; anything else gives an empty pair.
    if (source.rfind("/dev/", 0) != 0 || ::stat(source.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return {};
    std::string type, version;
    if (blkid_probe probe = ::blkid_new_probe_from_filename(source.c_str())) {
        ::blkid_probe_enable_superblocks(probe, 1);
        ::blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_TYPE | BLKID_SUBLKS_VERSION);
        // Values are read only when the probe returns 0, that is when exactly one superblock was
        // found.
        if (::blkid_do_safeprobe(probe) == 0) {
            const char* value = nullptr;
            if (::blkid_probe_lookup_value(probe, "TYPE", &value, nullptr) == 0 && value) type = value;
            if (::blkid_probe_lookup_value(probe, "VERSION", &value, nullptr) == 0 && value) version = value;
        }
        ::blkid_free_probe(probe);
    }
    // Without read access to the device, or without a signature found, udev's record is asked
    // instead.
    if (type.empty()) return udev_signature(st.st_rdev);
    return {type, version};
}

}  // namespace

// Only stores the two paths; nothing is read until a query.
RealVolumes::RealVolumes(fs::path mountinfo, fs::path sys_root)
    : mountinfo_(std::move(mountinfo)), sys_root_(std::move(sys_root)) {}

std::vector<RealVolumes::Mount> RealVolumes::read_mounts() const {
    std::vector<Mount> mounts;
    std::ifstream in(mountinfo_);
    std::string line;
    while (std::getline(in, line)) {
        // id parent major:minor root mount-point options [optional fields…] - type source super-options
        std::istringstream fields(line);
        std::vector<std::string> parts;
        for (std::string part; fields >> part;) parts.push_back(part);
        auto dash = std::find(parts.begin(), parts.end(), "-");
        // Needs at least six fields before the "-" separator and the type and source after it;
        // lines of other shapes are skipped.
        if (parts.size() < 6 || dash == parts.end() || dash - parts.begin() < 6 || parts.end() - dash < 3) continue;
        Mount m;
        unsigned major = 0, minor = 0;
        // The device numbers are set only when both halves parse.
        if (std::sscanf(parts[2].c_str(), "%u:%u", &major, &minor) == 2) {
            m.major = major;
            m.minor = minor;
        }
        m.mount_point = unescape_octal(parts[4]);
        m.fs_type = unescape_octal(*(dash + 1));
        m.source = unescape_octal(*(dash + 2));
        mounts.push_back(std::move(m));
    }
    return mounts;
}

fs::path RealVolumes::drive_root(const fs::path& path) {
    // A path that cannot be made absolute has no drive root.
    const std::string target = canonical_or_near(path).string();
    if (target.empty()) return {};
    const std::string* best = nullptr;
    const auto mounts = read_mounts();
    for (const Mount& m : mounts) {
        // The longest holding mount point wins, e.g. "/home" over "/" for "/home/u/x". With ">=",
        // the later of two equal points wins, which is the visible one of stacked mounts.
        if (mount_holds(m.mount_point, target) && (!best || m.mount_point.size() >= best->size()))
            best = &m.mount_point;
    }
    return best ? fs::path(*best) : fs::path();
}

bool RealVolumes::on_removable_device(const Mount& mount) const {
    unsigned major = mount.major, minor = mount.minor;
    // Major 0 marks an anonymous device, so the numbers are taken from the source's block device
    // node instead.
    if (major == 0) {
        // File systems in user space (fuseblk) show an anonymous device; their source names the disk.
        struct stat st {};
        if (mount.source.rfind("/dev/", 0) != 0 || ::stat(mount.source.c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
            return false;
        major = ::major(st.st_rdev);
        minor = ::minor(st.st_rdev);
    }
    std::error_code ec;
    // Resolving the sysfs link gives the device's place in the tree. For a partition such as 8:1,
    // that place is the partition's directory, which holds a "partition" file; its parent is the
    // whole disk.
    fs::path dev = fs::canonical(sys_root_ / "dev" / "block" / fmt::format("{}:{}", major, minor), ec);
    if (ec) return false;
    // A partition's flag lives with its whole disk, one level up.
    if (fs::exists(dev / "partition", ec)) dev = dev.parent_path();
    std::ifstream flag(dev / "removable");
    int value = 0;
    // A missing or unreadable flag counts as not removable.
    return (flag >> value) && value == 1;
}

std::optional<RealVolumes::Mount> RealVolumes::mount_at(const fs::path& root) const {
    if (root.empty()) return std::nullopt;
    std::error_code ec;
    // The root must exist; it is then compared with mount points as an exact string, so a
    // subdirectory that is not itself a mount point matches nothing.
    const fs::path canonical = fs::canonical(root, ec);
    if (ec) return std::nullopt;
    std::optional<Mount> found;
    for (Mount& m : read_mounts())
        if (m.mount_point == canonical.string()) found = std::move(m);  // the last of stacked mounts is the visible one
    return found;
}

unsigned RealVolumes::get_drive_type(const fs::path& root) {
    const auto found = mount_at(root);
    // No mount exactly at root: DRIVE_NO_ROOT_DIR, as Windows answers for a path that is not a
    // volume root.
    if (!found) return DRIVE_NO_ROOT_DIR;
    const std::string& type = found->fs_type;
    if (is_ram_fs(type)) return DRIVE_RAMDISK;
    if (is_optical_fs(type)) return DRIVE_CDROM;
    if (is_network_fs(type)) return DRIVE_REMOTE;
    if (is_local_disk_fs(type)) return on_removable_device(*found) ? DRIVE_REMOVABLE : DRIVE_FIXED;
    return DRIVE_UNKNOWN;
}

bool RealVolumes::get_volume_information(const fs::path& root, std::string* file_system_name,
                                         std::uint32_t* max_component_length, std::string* error) {
    const auto found = mount_at(root);
    if (!found) {
        // Fails with ENOENT's text when root is not exactly a mount point.
        if (error) *error = os_error_text(ENOENT);
        return false;
    }
    std::string name = found->fs_type;
    // "fuse.<subtype>" is named by its subtype, e.g. "fuse.sshfs" gives "sshfs".
    if (const auto dot = name.find('.'); dot != std::string::npos && name.rfind("fuse", 0) == 0) {
        name = windows_fs_name(name.substr(dot + 1), "");
    } else if (name == "fuseblk") {
        const auto [type, version] = block_device_signature(found->source);
        // An unreadable signature keeps the name "fuseblk".
        name = type.empty() ? name : windows_fs_name(type, version);
    } else {
        name = windows_fs_name(name, "");
    }
    // The four Windows file systems report 255. Others ask statvfs, keeping 255 when it fails or
    // reports 0.
    std::uint32_t longest = 255;
    if (name != "FAT32" && name != "FAT" && name != "exFAT" && name != "NTFS") {
        struct statvfs info {};
        if (::statvfs(root.c_str(), &info) == 0 && info.f_namemax > 0) longest = static_cast<std::uint32_t>(info.f_namemax);
    }
    if (file_system_name) *file_system_name = name;
    if (max_component_length) *max_component_length = longest;
    return true;
}

bool RealVolumes::get_disk_free_space_ex(const fs::path& root, std::uint64_t* free_to_caller, std::uint64_t* total,
                                         std::uint64_t* total_free, std::string* error) {
    struct statvfs info {};
    if (::statvfs(root.c_str(), &info) != 0) {
        if (error) *error = os_error_text(errno);
        return false;
    }
    // POSIX counts f_blocks, f_bfree and f_bavail in f_frsize units; f_bsize stands in when that
    // is 0. Example: 1000 available blocks of 4096 bytes give 4,096,000.
    const std::uint64_t unit = info.f_frsize ? info.f_frsize : info.f_bsize;
    // Each product is formed in 64 bits. f_bavail leaves out the blocks reserved for the
    // superuser, which f_bfree includes.
    if (free_to_caller) *free_to_caller = static_cast<std::uint64_t>(info.f_bavail) * unit;
    if (total) *total = static_cast<std::uint64_t>(info.f_blocks) * unit;
    if (total_free) *total_free = static_cast<std::uint64_t>(info.f_bfree) * unit;
    return true;
}

}  // namespace ori::win32::sim
