/*
 * windows_error_text turns a Win32 code into the system message followed by its HRESULT form,
 * 0x8007 plus the code, in parentheses. A code with no message gives the hex alone. hresult_hex
 * always prints 0x and eight upper-case digits.
 */
#include <gtest/gtest.h>

#include "platform/win32/desktop_api.h"

namespace ori::win32 {
namespace {

TEST(ErrorText, Win32CodesAreShownAsHresultsAfterTheMessage) {
    struct Case {
        Dword code;
        const char* text;
    } cases[] = {
        {ERROR_ACCESS_DENIED, "Access is denied. (0x80070005)"},
        {ERROR_TIMEOUT, "This operation returned because the timeout period expired. (0x800705B4)"},
        {ERROR_INVALID_WINDOW_HANDLE, "Invalid window handle. (0x80070578)"},
        {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified. (0x80070002)"},
    };
    for (const auto& c : cases) EXPECT_EQ(windows_error_text(c.code), c.text) << c.code;
}

TEST(ErrorText, CodeWithoutMessageIsTheCodeAlone) {
    // 0xBEEF has no system message, so only the wrapped form 0x8007BEEF is returned.
    EXPECT_EQ(windows_error_text(0xBEEF), "0x8007BEEF");
    EXPECT_EQ(hresult_text(static_cast<Hresult>(0x8123ABCDu)), "0x8123ABCD");
}

TEST(ErrorText, HexIsEightUpperCaseDigits) {
    EXPECT_EQ(hresult_hex(S_OK), "0x00000000");
    EXPECT_EQ(hresult_hex(E_FAIL), "0x80004005");
    EXPECT_EQ(hresult_hex(static_cast<Hresult>(0xc00d36b4u)), "0xC00D36B4");
    EXPECT_EQ(hresult_text(E_FAIL), "Unspecified error (0x80004005)");
}

}  // namespace
}  // namespace ori::win32
