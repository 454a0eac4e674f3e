#pragma once
// The volume calls answered from this machine's real mount table and file systems.
//
// Free space: statvfs of the root; "free to caller" is f_bavail × f_frsize (what an unprivileged
// writer may still use, the counterpart of quotas), total is f_blocks × f_frsize and total free
// is f_bfree × f_frsize. A failure reports the system's error text ("<message> (os error N)").
//
// Drive root: the mount point that holds the path, that is the longest mount point of
// /proc/self/mountinfo that is the canonical path itself or one of its parents (a path that does
// not exist yet is made canonical as far as it exists). Empty when nothing matches.
//
// Drive type of a root (the root must be a mount point itself, as GetDriveTypeW wants a root;
// when several mounts are stacked on one point the last one counts):
//   no mount at that point                                  → DRIVE_NO_ROOT_DIR
//   tmpfs, ramfs, devtmpfs                                  → DRIVE_RAMDISK
//   iso9660, udf                                            → DRIVE_CDROM
//   nfs, nfs4, cifs, smb3, smbfs, ncpfs, 9p, afs, ceph, glusterfs, lustre, davfs,
//   sshfs and fuse.sshfs / fuse.rclone / fuse.s3fs / fuse.gvfsd-fuse and the like
//                                                           → DRIVE_REMOTE
//   a local disk file system (ext2/3/4, xfs, btrfs, f2fs, jfs, reiserfs, zfs, bcachefs,
//   vfat, msdos, exfat, ntfs, ntfs3, fuseblk, hfs, hfsplus, nilfs2, overlay):
//     on a block device whose /sys/block/<disk>/removable is 1 → DRIVE_REMOVABLE
//     otherwise (also overlay and the root of a container)     → DRIVE_FIXED
//   anything else (proc, sysfs, cgroup, …)                  → DRIVE_UNKNOWN
//
// Volume information of a root (a mount point, as for the drive type): the file system by the
// names Windows gives them: vfat and msdos → "FAT32" ("FAT" for FAT12/16 where the disk says so),
// exfat → "exFAT", ntfs and ntfs3 → "NTFS". A file system in user space says what it is through
// its subtype (fuse.exfat, fuse.fusefat, fuseblk.ntfs-3g); a fuseblk mount without one through
// the signature on its block device (libblkid, or else udev's record of the device). Anything
// else keeps its own name (ext4, xfs, …). Maximum component length: 255 for the FAT family, exFAT
// and NTFS, statvfs's f_namemax otherwise.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32/volumes.h"

namespace ori::win32::sim {

class RealVolumes final : public Volumes {
public:
    // The mount table and the sysfs root can be pointed elsewhere for tests.
    explicit RealVolumes(std::filesystem::path mountinfo = "/proc/self/mountinfo",
                         std::filesystem::path sys_root = "/sys");

    std::filesystem::path drive_root(const std::filesystem::path& path) override;
    unsigned get_drive_type(const std::filesystem::path& root) override;
    bool get_disk_free_space_ex(const std::filesystem::path& root, std::uint64_t* free_to_caller,
                                std::uint64_t* total, std::uint64_t* total_free, std::string* error) override;
    bool get_volume_information(const std::filesystem::path& root, std::string* file_system_name,
                                std::uint32_t* max_component_length, std::string* error) override;

    struct Mount {
        unsigned major = 0;
        unsigned minor = 0;
        std::string mount_point;  // unescaped
        std::string fs_type;
        std::string source;
    };
    // The mount table as it is now, in file order; empty when it cannot be read.
    std::vector<Mount> read_mounts() const;

private:
    bool on_removable_device(const Mount& mount) const;
    // The mount whose mount point is `root` (the visible one of stacked mounts), if any.
    std::optional<Mount> mount_at(const std::filesystem::path& root) const;

    std::filesystem::path mountinfo_;
    std::filesystem::path sys_root_;
};

}  // namespace ori::win32::sim
