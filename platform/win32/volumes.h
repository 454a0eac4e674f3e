#pragma once
// The volume calls of the storage migration: GetDriveTypeW, GetDiskFreeSpaceExW,
// GetVolumeInformationW (the file system's name and longest file name), and the drive root that
// holds a path.
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/win32/types.h"

namespace ori::win32 {

inline constexpr unsigned DRIVE_UNKNOWN = 0;
inline constexpr unsigned DRIVE_NO_ROOT_DIR = 1;
inline constexpr unsigned DRIVE_REMOVABLE = 2;
inline constexpr unsigned DRIVE_FIXED = 3;
inline constexpr unsigned DRIVE_REMOTE = 4;
inline constexpr unsigned DRIVE_CDROM = 5;
inline constexpr unsigned DRIVE_RAMDISK = 6;

class Volumes {
public:
    virtual ~Volumes() = default;
    // The root of the volume that holds `path` (on Windows "D:\" for D:\Media\Walls; here the
    // mount point). Empty when there is none.
    virtual std::filesystem::path drive_root(const std::filesystem::path& path) = 0;
    virtual unsigned get_drive_type(const std::filesystem::path& root) = 0;
    // GetDiskFreeSpaceExW; returns false on failure with `error` set to the system's error text.
    virtual bool get_disk_free_space_ex(const std::filesystem::path& root, std::uint64_t* free_to_caller,
                                        std::uint64_t* total, std::uint64_t* total_free, std::string* error) = 0;
    // GetVolumeInformationW's file system name ("NTFS", "FAT32", "FAT", "exFAT", or another
    // system's own name such as "ext4") and maximum component length (the longest file name, in
    // UTF-16 units where the disk stores names so). False with `error` set when it cannot be told.
    virtual bool get_volume_information(const std::filesystem::path& root, std::string* file_system_name,
                                        std::uint32_t* max_component_length, std::string* error) {
        (void)root;
        (void)file_system_name;
        (void)max_component_length;
        if (error) *error = "not supported here";
        return false;
    }
};

}  // namespace ori::win32
