// The simulated registry answers like RegGetValueW and friends, and FileRegistry keeps its data.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>

#include "platform/win32/simulated/file_registry.h"
#include "platform/win32/simulated/memory_registry.h"

namespace ori::win32::sim {
namespace {

namespace fs = std::filesystem;

// Writes the text as UTF-16 units plus a NUL, (n + 1) × 2 bytes, as REG_SZ through an open key.
Lstatus set_string(Registry& r, Hkey key, const std::u16string& name, const std::u16string& value) {
    std::vector<std::uint8_t> bytes((value.size() + 1) * 2, 0);
    std::memcpy(bytes.data(), value.data(), value.size() * 2);
    return r.reg_set_value_ex(key, name, 0, REG_SZ, bytes.data(), static_cast<Dword>(bytes.size()));
}

// Reads from the current user's run subkey in two calls: first with no buffer to learn the size,
// then into a buffer of size / 2 units. Trailing NULs are stripped, and an error from the first
// call returns an empty string.
std::u16string read_string(Registry& r, const std::u16string& name, Lstatus* status) {
    Dword size = 0;
    *status = r.reg_get_value(HKEY_CURRENT_USER, kRunSubKey, name, RRF_RT_REG_SZ, nullptr, nullptr, &size);
    if (*status != 0) return {};
    std::u16string text(size / 2, u'\0');
    *status = r.reg_get_value(HKEY_CURRENT_USER, kRunSubKey, name, RRF_RT_REG_SZ, nullptr, text.data(), &size);
    while (!text.empty() && text.back() == u'\0') text.pop_back();
    return text;
}

// A 30-unit string plus its NUL needs (30 + 1) × 2 = 62 bytes. The value name matches regardless
// of case. A 20-byte buffer gets ERROR_MORE_DATA and the needed size back, and a buffer of exactly
// 62 bytes succeeds.
TEST(MemoryRegistry, GetValueReportsSizeThenFillsOrAsksForMore) {
    MemoryRegistry r;
    r.put_string(kRunSubKey, u"Oriselle", u"C:\\Apps\\morvelane.exe --hidden");
    const Dword needed = (30 + 1) * 2;

    Dword size = 0, type = 0;
    EXPECT_EQ(r.reg_get_value(HKEY_CURRENT_USER, kRunSubKey, u"oriselle", RRF_RT_REG_SZ, &type, nullptr, &size), 0);
    EXPECT_EQ(size, needed);
    EXPECT_EQ(type, REG_SZ);

    std::vector<char16_t> small(10);
    size = 20;
    EXPECT_EQ(r.reg_get_value(HKEY_CURRENT_USER, kRunSubKey, u"Oriselle", RRF_RT_REG_SZ, nullptr, small.data(), &size),
              static_cast<Lstatus>(ERROR_MORE_DATA));
    EXPECT_EQ(size, needed);

    std::vector<char16_t> exact(needed / 2, u'x');
    size = needed;
    EXPECT_EQ(r.reg_get_value(HKEY_CURRENT_USER, kRunSubKey, u"Oriselle", RRF_RT_REG_SZ, nullptr, exact.data(), &size), 0);
    EXPECT_EQ(std::u16string(exact.data()), u"C:\\Apps\\morvelane.exe --hidden");
}

// A missing value or subkey gives ERROR_FILE_NOT_FOUND. A REG_DWORD read with RRF_RT_REG_SZ gives
// ERROR_UNSUPPORTED_TYPE, and RRF_RT_ANY accepts it with size 4.
TEST(MemoryRegistry, GetValueErrors) {
    MemoryRegistry r;
    r.put_value(kRunSubKey, u"Number", REG_DWORD, {1, 0, 0, 0});
    Dword size = 0;
    struct Case {
        const char16_t* sub_key;
        const char16_t* name;
        Lstatus expected;
    } cases[] = {
        {kRunSubKey, u"Missing", static_cast<Lstatus>(ERROR_FILE_NOT_FOUND)},
        {u"Software\\Nowhere", u"Oriselle", static_cast<Lstatus>(ERROR_FILE_NOT_FOUND)},
        {kRunSubKey, u"Number", static_cast<Lstatus>(ERROR_UNSUPPORTED_TYPE)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(r.reg_get_value(HKEY_CURRENT_USER, c.sub_key, c.name, RRF_RT_REG_SZ, nullptr, nullptr, &size), c.expected);
    EXPECT_EQ(r.reg_get_value(HKEY_CURRENT_USER, kRunSubKey, u"Number", RRF_RT_ANY, nullptr, nullptr, &size), 0);
    EXPECT_EQ(size, 4u);
}

// "abc" is stored without a NUL but reported as 3 × 2 + 2 = 8 bytes, because the terminator is
// added on the way out.
TEST(MemoryRegistry, StringsWithoutTerminatorAreHandedOutTerminated) {
    MemoryRegistry r;
    r.put_string(kRunSubKey, u"Oriselle", u"abc", /*with_nul=*/false);
    Dword size = 0;
    EXPECT_EQ(r.reg_get_value(HKEY_CURRENT_USER, kRunSubKey, u"Oriselle", RRF_RT_REG_SZ, nullptr, nullptr, &size), 0);
    EXPECT_EQ(size, 8u);
    Lstatus status = -1;
    EXPECT_EQ(read_string(r, u"Oriselle", &status), u"abc");
    EXPECT_EQ(status, 0);
}

// A KEY_READ handle cannot write, and closing a handle twice gives ERROR_INVALID_HANDLE. Deletion
// matches names regardless of case, and opening a missing subkey fails instead of creating it.
TEST(MemoryRegistry, OpenSetDeleteClose) {
    MemoryRegistry r;
    Hkey key = 0;
    ASSERT_EQ(r.reg_open_key_ex(HKEY_CURRENT_USER, kRunSubKey, 0, KEY_READ, &key), 0);
    // Read access cannot write.
    EXPECT_EQ(set_string(r, key, u"Oriselle", u"x"), static_cast<Lstatus>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(r.reg_close_key(key), 0);
    EXPECT_EQ(r.reg_close_key(key), static_cast<Lstatus>(ERROR_INVALID_HANDLE));

    ASSERT_EQ(r.reg_open_key_ex(HKEY_CURRENT_USER, kRunSubKey, 0, KEY_WRITE | KEY_READ, &key), 0);
    EXPECT_EQ(set_string(r, key, u"Oriselle", u"\"C:\\m.exe\" --hidden"), 0);
    EXPECT_EQ(r.string_value(kRunSubKey, u"Oriselle"), u"\"C:\\m.exe\" --hidden");
    EXPECT_EQ(r.reg_delete_value(key, u"ORISELLE"), 0);
    EXPECT_EQ(r.reg_delete_value(key, u"Oriselle"), static_cast<Lstatus>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(r.reg_close_key(key), 0);
    EXPECT_EQ(r.open_handle_count(), 0u);

    EXPECT_EQ(r.reg_open_key_ex(HKEY_CURRENT_USER, u"Software\\Missing", 0, KEY_READ, &key),
              static_cast<Lstatus>(ERROR_FILE_NOT_FOUND));
}

// With a count of 1, fail_open and fail_get each fail just the next call. fail_set keeps failing
// until it is reset with 0, and a refused set stores nothing.
TEST(MemoryRegistry, FaultsOnRequest) {
    MemoryRegistry r;
    Hkey key = 0;
    r.fail_open(static_cast<Lstatus>(ERROR_ACCESS_DENIED), 1);
    EXPECT_EQ(r.reg_open_key_ex(HKEY_CURRENT_USER, kRunSubKey, 0, KEY_WRITE, &key),
              static_cast<Lstatus>(ERROR_ACCESS_DENIED));
    ASSERT_EQ(r.reg_open_key_ex(HKEY_CURRENT_USER, kRunSubKey, 0, KEY_WRITE, &key), 0);

    r.fail_set(static_cast<Lstatus>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(set_string(r, key, u"Oriselle", u"x"), static_cast<Lstatus>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(r.string_value(kRunSubKey, u"Oriselle").has_value());
    r.fail_set(0);
    EXPECT_EQ(set_string(r, key, u"Oriselle", u"x"), 0);

    r.fail_get(static_cast<Lstatus>(ERROR_INVALID_PARAMETER), 1);
    Lstatus status = 0;
    // read_string stops after its first call fails, so that one call uses up the single failing
    // get.
    read_string(r, u"Oriselle", &status);
    EXPECT_EQ(status, static_cast<Lstatus>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(read_string(r, u"Oriselle", &status), u"x");
    r.reg_close_key(key);
}

class FileRegistryTest : public ::testing::Test {
protected:
    // The directory name joins the process id and a random number so that concurrent runs get
    // separate folders. TearDown removes it.
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("ori-registry-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir);
        file = dir / "registry.json";
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir, file;
};

// A second instance on the same path reads back what the first wrote, non-ASCII text included, and
// no registry.json.tmp is left beside it.
TEST_F(FileRegistryTest, ValuesSurviveANewInstanceAndNoTemporaryFileStays) {
    {
        FileRegistry r(file);
        Hkey key = 0;
        ASSERT_EQ(r.reg_open_key_ex(HKEY_CURRENT_USER, kRunSubKey, 0, KEY_WRITE, &key), 0);
        ASSERT_EQ(set_string(r, key, u"Oriselle", u"D:\\Programme\\Ünïcode 程序.exe --hidden"), 0);
        r.reg_close_key(key);
    }
    EXPECT_TRUE(fs::exists(file));
    EXPECT_FALSE(fs::exists(dir / "registry.json.tmp"));
    FileRegistry again(file);
    Lstatus status = -1;
    EXPECT_EQ(read_string(again, u"Oriselle", &status), u"D:\\Programme\\Ünïcode 程序.exe --hidden");
    EXPECT_EQ(status, 0);
}

// A write that cannot reach the disk answers ERROR_WRITE_FAULT and leaves no value in memory
// either.
TEST_F(FileRegistryTest, AFailedWriteUndoesTheChange) {
    // The file's folder is a regular file, so nothing can be written there.
    std::ofstream(dir / "blocker") << "x";
    FileRegistry r(dir / "blocker" / "registry.json");
    Hkey key = 0;
    ASSERT_EQ(r.reg_open_key_ex(HKEY_CURRENT_USER, kRunSubKey, 0, KEY_WRITE, &key), 0);
    EXPECT_EQ(set_string(r, key, u"Oriselle", u"x"), static_cast<Lstatus>(ERROR_WRITE_FAULT));
    EXPECT_FALSE(r.string_value(kRunSubKey, u"Oriselle").has_value());
    r.reg_close_key(key);
}

// A FIFO would block the start, a link to /dev/zero never end, a huge file fill the memory: each
// starts an empty registry at once, and the first change writes a real file in its place.
TEST_F(FileRegistryTest, SpecialFilesStartEmptyWithoutBlocking) {
    struct Case {
        const char* what;
        std::function<void()> make;
    } cases[] = {
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0); }},
        {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); }},
        {"huge file", [&] {
             std::ofstream(file) << R"({"keys":[]})";
             // Grows a file that starts with valid JSON to 2 × 2^30 bytes.
             fs::resize_file(file, 2ull << 30);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case removes the file, because the previous case ended by writing a real one.
        fs::remove(file);
        c.make();
        FileRegistry r(file);
        Lstatus status = 0;
        read_string(r, u"Oriselle", &status);
        EXPECT_EQ(status, static_cast<Lstatus>(ERROR_FILE_NOT_FOUND));
        Hkey key = 0;
        ASSERT_EQ(r.reg_open_key_ex(HKEY_CURRENT_USER, kRunSubKey, 0, KEY_WRITE, &key), 0);
        ASSERT_EQ(set_string(r, key, u"Oriselle", u"x"), 0);
        r.reg_close_key(key);
        // symlink_status does not follow links, so a /dev/zero link left in place would fail this
        // check.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
        EXPECT_LT(fs::file_size(file), 1000u);
        EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);  // no temporary file
    }
}

// An unparsable file reads as empty. No write happens, so its text stays exactly as it was.
TEST_F(FileRegistryTest, AnUnreadableFileStartsEmptyAndIsLeftAlone) {
    std::ofstream(file) << "{ not json";
    FileRegistry r(file);
    Lstatus status = 0;
    read_string(r, u"Oriselle", &status);
    EXPECT_EQ(status, static_cast<Lstatus>(ERROR_FILE_NOT_FOUND));
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "{ not json");
}

}  // namespace
}  // namespace ori::win32::sim
