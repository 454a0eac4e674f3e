/*
 * Tests normalize_autostart_entry against a simulated registry. Each case stores a value under the
 * Run subkey for kName, runs the normalizer with stdout captured, and then checks two things: the
 * "[autostart]" lines it printed and the raw bytes left in the registry. A value whose program
 * resolves to the existing exe is rewritten once to the quoted "--hidden" form, and a second run
 * then prints nothing. Values that cannot be parsed, or that point to a missing file, are reported
 * and left byte for byte. Open and write failures are logged with their numeric code.
 */
#include "src/lib/autostart.h"

#include "platform/shell/autostart_facility.h"
#include "tests/lib/lib_fixture.h"

namespace ori::testing {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// The value name that every test writes and reads back under the Run subkey.
constexpr const char16_t* kName = u"Oriselle";

class AutostartTest : public LibTest {
protected:
    void SetUp() override {
        LibTest::SetUp();
        shell.set_context(small_context());
        // The directory name holds a space and non-ASCII text, so an unquoted value splits at the
        // space and the UTF-16 conversion is exercised. The file must exist, because values naming
        // a missing exe are reported instead of rewritten.
        exe = tmp.path() / "程序 目录" / "morvelane.exe";
        std::filesystem::create_directories(exe.parent_path());
        std::ofstream(exe) << "x";
    }
    // Captures stdout around exactly one normalizer call and keeps only the lines tagged
    // "[autostart]", so each test asserts on what that one call logged.
    std::vector<std::string> normalize() {
        CaptureStdout();
        normalize_autostart_entry(app);
        return lines_with_tag(GetCapturedStdout(), "[autostart]");
    }
    // Converts the text to UTF-16 and stores it as REG_SZ. extra_nuls adds NUL units before
    // reg_sz_bytes encodes it, so tests can check that trailing NULs are not treated as a
    // difference.
    void put(const std::string& text, int extra_nuls = 0) {
        std::u16string units = shell::utf8_to_utf16(text);
        units.append(static_cast<std::size_t>(extra_nuls), u'\0');
        registry.put_value(win32::kRunSubKey, kName, win32::REG_SZ, shell::reg_sz_bytes(units));
    }
    // Dereferences the optional without a check, so it is only called after put has stored a
    // value.
    std::vector<std::uint8_t> bytes() const { return registry.value(win32::kRunSubKey, kName)->bytes; }
    // The single form the normalizer writes: for an exe at P it is "P" in double quotes followed
    // by " --hidden".
    std::string canonical() const { return "\"" + exe.string() + "\" --hidden"; }

    std::filesystem::path exe;
};

TEST_F(AutostartTest, NoValueMeansNoWriteAndNoLog) {
    registry.fail_set(static_cast<win32::Lstatus>(win32::ERROR_ACCESS_DENIED));  // any write would log
    EXPECT_TRUE(normalize().empty());
    // With no value present, the normalizer must not create one.
    EXPECT_FALSE(registry.value(win32::kRunSubKey, kName).has_value());
    // A value of type REG_DWORD is treated like an absent one: no rewrite and no log line.
    registry.put_value(win32::kRunSubKey, kName, win32::sim::REG_DWORD, {1, 0, 0, 0});
    EXPECT_TRUE(normalize().empty());
}

TEST_F(AutostartTest, ValuesThatAreRewrittenToTheCanonicalForm) {
    const std::string path = exe.string();
    // Each form names the existing exe: unquoted with the flag, canonical with a trailing ASCII or
    // ideographic space, quoted with other flags, quoted with no flags, an unclosed quote, and the
    // bare path. All of them collapse to canonical().
    for (const std::string& value : {path + " --hidden", canonical() + " ", canonical() + "\u3000",
                                     "\"" + path + "\" --minimized -x", "\"" + path + "\"", "\"" + path,
                                     path}) {
        put(value);
        EXPECT_EQ(normalize(), std::vector<std::string>{"[autostart] 启动项已规范化: " + canonical()}) << value;
        EXPECT_EQ(bytes(), shell::reg_sz_bytes(shell::utf8_to_utf16(canonical()))) << value;
        // Running again on the rewritten value logs nothing, so the rewrite is stable.
        EXPECT_TRUE(normalize().empty()) << "second start, " << value;
    }
    // Every key handle opened across all iterations has been closed again.
    EXPECT_EQ(registry.open_handle_count(), 0u);
}

TEST_F(AutostartTest, CanonicalValueWithOrWithoutTrailingNulsIsLeftAlone) {
    // Zero, one and three extra NUL units after the canonical text; none may trigger a write or a
    // log line.
    for (int nuls : {0, 1, 3}) {
        put(canonical(), nuls);
        auto before = bytes();
        EXPECT_TRUE(normalize().empty()) << nuls;
        EXPECT_EQ(bytes(), before) << nuls;
    }
}

TEST_F(AutostartTest, ValuesThatAreReportedAndLeftUnchanged) {
    // One message is for a parsed path with no file behind it, the other for a value that yields
    // no path at all. Each message ends with the offending text.
    const std::string missing_msg = "[autostart] 启动项指向的 exe 不存在，跳过规范化（换过目录或解析异常）: ";
    const std::string empty_msg = "[autostart] 启动项内容无法解析，跳过规范化: ";
    std::filesystem::path dashed = tmp.path() / "my -folder" / "app.exe";
    std::filesystem::create_directories(dashed.parent_path());
    std::ofstream(dashed) << "x";
    struct Case {
        std::string value;
        std::string line;
    };
    // The first case shows that an unquoted value is cut at its first space even when the full
    // path exists: "my -folder" gives tmp/my, which is missing. Empty quotes, empty text and
    // blanks give no path.
    for (const Case& c : std::vector<Case>{
             {dashed.string() + " --hidden", missing_msg + (tmp.path() / "my").string()},
             {"/gone/morvelane.exe --hidden", missing_msg + "/gone/morvelane.exe"},
             {"\"/gone/morvelane.exe\" --hidden", missing_msg + "/gone/morvelane.exe"},
             {tmp.path().string() + " --hidden", missing_msg + tmp.path().string()},
             {" --hidden", empty_msg + " --hidden"},
             {"\"\"" + exe.string(), empty_msg + "\"\"" + exe.string()},
             // A NUL inside the path: cut there, the name would be the existing program.
             {exe.string() + std::string("\0x", 2) + " --hidden", missing_msg + exe.string() + std::string("\0x", 2)},
             {"", empty_msg},
             {"   ", empty_msg + "   "},
         }) {
        put(c.value);
        auto before = bytes();
        EXPECT_EQ(normalize(), std::vector<std::string>{c.line}) << c.value;
        // Reported values are never touched: the bytes are identical afterwards.
        EXPECT_EQ(bytes(), before) << c.value;
    }
}

TEST_F(AutostartTest, OpenOrWriteFailureIsLoggedWithTheDecimalCode) {
    put(exe.string() + " --hidden");
    auto before = bytes();
    // The trailing 1 limits the failure, so the later normalize call can open the key again and
    // reach the write.
    registry.fail_open(static_cast<win32::Lstatus>(win32::ERROR_ACCESS_DENIED), 1);
    EXPECT_EQ(normalize(),
              std::vector<std::string>{"[autostart] 规范化启动项失败（不影响本次运行）: Win32 错误码 5"});
    EXPECT_EQ(bytes(), before);
    registry.fail_set(static_cast<win32::Lstatus>(win32::sim::ERROR_WRITE_FAULT), 1);
    EXPECT_EQ(normalize(),
              std::vector<std::string>{"[autostart] 规范化启动项失败（不影响本次运行）: Win32 错误码 29"});
    EXPECT_EQ(bytes(), before);
    // Handles are closed on the failure paths too.
    EXPECT_EQ(registry.open_handle_count(), 0u);
}

}  // namespace
}  // namespace ori::testing
