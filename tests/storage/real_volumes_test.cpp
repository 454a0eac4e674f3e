// The volume layer over the real mount table: a made-up table and sysfs for the type mapping,
// and this machine's own mounts for what must hold anywhere.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "platform/win32/simulated/real_volumes.h"
#include "tests/storage/fakes.h"

namespace ori {
namespace {
namespace fs = std::filesystem;
using test_support::TempDir;
using win32::sim::RealVolumes;

void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

class FakeMountTable : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path m = tmp.path() / "m";
        for (const char* dir : {"usb", "usb-part", "disk", "nfs", "sshfs", "ram", "cd", "proc", "over", "sp ace", "shm"})
            fs::create_directories(m / dir);
        // Disks in sysfs: sdb is removable (its partition sdb1 points up to it), sda is not.
        const fs::path sys = tmp.path() / "sys";
        write_file(sys / "devices/pci/block/sdb/removable", "1\n");
        write_file(sys / "devices/pci/block/sdb/sdb1/partition", "1\n");
        write_file(sys / "devices/pci/block/sda/removable", "0\n");
        write_file(sys / "devices/pci/block/sda/sda2/partition", "2\n");
        fs::create_directories(sys / "dev/block");
        fs::create_directory_symlink(sys / "devices/pci/block/sdb", sys / "dev/block/8:16");
        fs::create_directory_symlink(sys / "devices/pci/block/sdb/sdb1", sys / "dev/block/8:17");
        fs::create_directory_symlink(sys / "devices/pci/block/sda/sda2", sys / "dev/block/8:2");
        const std::string p = m.string();
        const std::string table = fmt::format(
            "1 0 8:2 / / rw - ext4 /dev/sda2 rw\n"
            "2 1 8:16 / {0}/usb rw - vfat /dev/sdb rw\n"
            "3 1 8:17 / {0}/usb-part rw shared:1 - exfat /dev/sdb1 rw\n"
            "4 1 8:2 / {0}/disk rw - xfs /dev/sda2 rw\n"
            "5 1 0:50 / {0}/nfs rw - nfs4 server:/export rw\n"
            "6 1 0:51 / {0}/sshfs rw - fuse.sshfs me@host: rw\n"
            "7 1 0:52 / {0}/ram rw - tmpfs tmpfs rw\n"
            "8 1 11:0 / {0}/cd ro - iso9660 /dev/sr0 ro\n"
            "9 1 0:5 / {0}/proc rw - proc proc rw\n"
            "10 1 0:60 / {0}/over rw - overlay overlay rw,lowerdir=/a\n"
            "11 1 8:2 / {0}/sp\\040ace rw - btrfs /dev/sda2 rw\n"
            "12 1 0:53 / {0}/ram rw - ext4 /dev/sda2 rw\n"  // mounted over the tmpfs: this one counts
            "13 1 0:54 / {0}/shm rw - tmpfs tmpfs rw\n"
            "garbage line\n",
            p);
        write_file(tmp.path() / "mountinfo", table);
        volumes = std::make_unique<RealVolumes>(tmp.path() / "mountinfo", sys);
        m_ = m;
    }

    TempDir tmp;
    std::unique_ptr<RealVolumes> volumes;
    fs::path m_;
};

TEST_F(FakeMountTable, TypesFollowTheFileSystem) {
    struct Case {
        const char* dir;
        unsigned type;
    } cases[] = {
        {"usb", win32::DRIVE_REMOVABLE},      {"usb-part", win32::DRIVE_REMOVABLE}, {"disk", win32::DRIVE_FIXED},
        {"nfs", win32::DRIVE_REMOTE},         {"sshfs", win32::DRIVE_REMOTE},       {"ram", win32::DRIVE_FIXED},
        {"cd", win32::DRIVE_CDROM},           {"proc", win32::DRIVE_UNKNOWN},       {"over", win32::DRIVE_FIXED},
        {"sp ace", win32::DRIVE_FIXED},       {"shm", win32::DRIVE_RAMDISK},
    };
    for (const auto& c : cases) EXPECT_EQ(volumes->get_drive_type(m_ / c.dir), c.type) << c.dir;
    EXPECT_EQ(volumes->get_drive_type("/"), win32::DRIVE_FIXED);
    // Not a mount point, missing, or no root at all.
    EXPECT_EQ(volumes->get_drive_type(m_), win32::DRIVE_NO_ROOT_DIR);
    EXPECT_EQ(volumes->get_drive_type(m_ / "nope"), win32::DRIVE_NO_ROOT_DIR);
    EXPECT_EQ(volumes->get_drive_type(""), win32::DRIVE_NO_ROOT_DIR);
}

TEST_F(FakeMountTable, RootIsTheLongestMountHoldingThePath) {
    fs::create_directories(m_ / "usb" / "Media" / "Walls");
    EXPECT_EQ(volumes->drive_root(m_ / "usb" / "Media" / "Walls"), m_ / "usb");
    EXPECT_EQ(volumes->drive_root(m_ / "usb"), m_ / "usb");
    // "usb-part" is no folder of "usb": whole names only.
    EXPECT_EQ(volumes->drive_root(m_ / "usb-part" / "x"), m_ / "usb-part");
    // A path that does not exist yet still lies on its volume.
    EXPECT_EQ(volumes->drive_root(m_ / "nfs" / "not" / "yet"), m_ / "nfs");
    EXPECT_EQ(volumes->drive_root(m_ / "sp ace" / "a"), m_ / "sp ace");
    EXPECT_EQ(volumes->drive_root(m_), fs::path("/"));
    // A link is followed to where it points.
    fs::create_directory_symlink(m_ / "cd", tmp.path() / "to-cd");
    EXPECT_EQ(volumes->drive_root(tmp.path() / "to-cd"), m_ / "cd");
}

// The file system by the names Windows gives them, also through a FUSE driver's subtype; a
// fuseblk mount without one on a device that is not there cannot be told, and keeps its name.
TEST_F(FakeMountTable, VolumeInformationNamesTheFileSystem) {
    const char* dirs[] = {"vfat", "exfat", "ntfs3", "fusefat", "fuse-exfat", "ntfs-3g", "fuseblk", "xfs"};
    for (const char* dir : dirs) fs::create_directories(m_ / "v" / dir);
    const std::string table = fmt::format(
        "1 0 8:2 / / rw - ext4 /dev/sda2 rw\n"
        "2 1 8:17 / {0}/vfat rw - vfat /dev/sdb1 rw\n"
        "3 1 8:18 / {0}/exfat rw - exfat /dev/sdb2 rw\n"
        "4 1 8:19 / {0}/ntfs3 rw - ntfs3 /dev/sdb3 rw\n"
        "5 1 0:40 / {0}/fusefat rw - fuse.fusefat fusefat rw\n"
        "6 1 0:41 / {0}/fuse-exfat rw - fuse.exfat /dev/sdc1 rw\n"
        "7 1 8:33 / {0}/ntfs-3g rw - fuseblk.ntfs-3g /dev/sdc1 rw\n"
        "8 1 8:34 / {0}/fuseblk rw - fuseblk /dev/no-such-disk rw\n"
        "9 1 8:2 / {0}/xfs rw - xfs /dev/sda2 rw\n",
        (m_ / "v").string());
    write_file(tmp.path() / "volumes-mountinfo", table);
    RealVolumes v(tmp.path() / "volumes-mountinfo", tmp.path() / "sys");
    struct Case {
        const char* dir;
        const char* name;
    } cases[] = {{"vfat", "FAT32"},      {"exfat", "exFAT"},  {"ntfs3", "NTFS"},      {"fusefat", "FAT32"},
                 {"fuse-exfat", "exFAT"}, {"ntfs-3g", "NTFS"}, {"fuseblk", "fuseblk"}, {"xfs", "xfs"}};
    for (const Case& c : cases) {
        std::string name, error;
        std::uint32_t longest = 0;
        ASSERT_TRUE(v.get_volume_information(m_ / "v" / c.dir, &name, &longest, &error)) << c.dir << ": " << error;
        EXPECT_EQ(name, c.name) << c.dir;
        EXPECT_EQ(longest, 255u) << c.dir;  // the tmp folder's own limit for the others
    }
    std::string name, error;
    std::uint32_t longest = 0;
    EXPECT_FALSE(v.get_volume_information(m_ / "v", &name, &longest, &error));  // no mount point
}

TEST(RealVolumesOnThisMachine, TypesRootsAndFreeSpace) {
    RealVolumes volumes;
    TempDir tmp;
    const fs::path root = volumes.drive_root(tmp.path());
    ASSERT_FALSE(root.empty());
    EXPECT_TRUE(tmp.path().string().starts_with(root.string()));
    const unsigned type = volumes.get_drive_type(root);
    EXPECT_NE(type, win32::DRIVE_NO_ROOT_DIR);
    EXPECT_EQ(volumes.get_drive_type(tmp.path()), win32::DRIVE_NO_ROOT_DIR);
    if (fs::is_directory("/proc/self")) {
        EXPECT_EQ(volumes.get_drive_type("/proc"), win32::DRIVE_UNKNOWN);
    }

    std::uint64_t free = 0, total = 0, total_free = 0;
    std::string error;
    ASSERT_TRUE(volumes.get_disk_free_space_ex(root, &free, &total, &total_free, &error)) << error;
    EXPECT_GT(total, 0u);
    EXPECT_LE(free, total_free);
    EXPECT_LE(total_free, total);

    EXPECT_FALSE(volumes.get_disk_free_space_ex(tmp.path() / "missing", &free, &total, &total_free, &error));
    EXPECT_EQ(error, "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace ori
