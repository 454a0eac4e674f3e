/*
 * Integer aliases, small structs and error constants shaped like the Windows ones, passed across
 * the Windows-style interfaces. Rect and Point compare member by member through defaulted
 * equality. Win32 error codes are folded into HRESULTs by hresult_from_win32, and failed/succeeded
 * read an HRESULT by its sign.
 */
#pragma once
// Plain value types shaped like the Windows ones the program uses. Handles are opaque numbers;
// 0 is "none" (NULL).
#include <cstdint>

namespace ori::win32 {

using Hwnd = std::uintptr_t;       // HWND
using Hrgn = std::uintptr_t;       // HRGN
using Hmonitor = std::uintptr_t;   // HMONITOR
using Hkey = std::uintptr_t;       // HKEY
using DpiContext = std::intptr_t;  // DPI_AWARENESS_CONTEXT
using Lresult = std::intptr_t;     // LRESULT
using Wparam = std::uintptr_t;
using Lparam = std::intptr_t;
using LongPtr = std::int64_t;      // LONG_PTR on 64-bit Windows
using Dword = std::uint32_t;
using Lstatus = std::int32_t;      // LSTATUS
using Hresult = std::int32_t;      // HRESULT
using Bool = int;                  // BOOL

inline constexpr Hwnd kNoWindow = 0;
// Same value as kNoWindow, so a zero insert-after handle means the top of the order.
inline constexpr Hwnd kHwndTop = 0;  // HWND_TOP

struct Rect {
    std::int32_t left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const Rect&) const = default;
};

struct Point {
    std::int32_t x = 0, y = 0;
    bool operator==(const Point&) const = default;
};

struct MonitorInfo {  // MONITORINFO
    // 40 is the byte size of the Windows record: 4 for cbSize, 16 for each Rect of four 32-bit
    // fields, and 4 for dwFlags.
    Dword cbSize = 40;
    Rect rcMonitor;
    Rect rcWork;
    Dword dwFlags = 0;
};

// Error codes (winerror.h values).
inline constexpr Dword ERROR_SUCCESS_CODE = 0;
inline constexpr Dword ERROR_FILE_NOT_FOUND = 2;
inline constexpr Dword ERROR_ACCESS_DENIED = 5;
inline constexpr Dword ERROR_INVALID_HANDLE = 6;
inline constexpr Dword ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr Dword ERROR_INVALID_PARAMETER = 87;
inline constexpr Dword ERROR_MORE_DATA = 234;
inline constexpr Dword ERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr Dword ERROR_TIMEOUT = 1460;
inline constexpr Dword ERROR_PATH_NOT_FOUND = 3;
inline constexpr Dword ERROR_NOT_READY = 21;
inline constexpr Dword ERROR_UNSUPPORTED_TYPE = 1630;

// HRESULT values.
inline constexpr Hresult S_OK = 0;
inline constexpr Hresult S_FALSE = 1;
inline constexpr Hresult E_FAIL = static_cast<Hresult>(0x80004005u);
inline constexpr Hresult E_INVALIDARG = static_cast<Hresult>(0x80070057u);
inline constexpr Hresult E_OUTOFMEMORY = static_cast<Hresult>(0x8007000Eu);
inline constexpr Hresult E_NOTIMPL = static_cast<Hresult>(0x80004001u);
inline constexpr Hresult RPC_E_CHANGED_MODE = static_cast<Hresult>(0x80010106u);

inline constexpr Hresult hresult_from_win32(Dword code) {
    // Only the low 16 bits of the code are kept, under the 0x8007 prefix. For example,
    // ERROR_INVALID_PARAMETER (87 = 0x57) gives 0x80070057, which equals E_INVALIDARG above. Code
    // 0 maps to S_OK instead of 0x80070000.
    return code == 0 ? S_OK : static_cast<Hresult>((code & 0x0000FFFFu) | 0x80070000u);
}
// The high (severity) bit makes a failure negative as a 32-bit int, so S_FALSE (1) counts as
// success.
inline constexpr bool failed(Hresult hr) { return hr < 0; }
inline constexpr bool succeeded(Hresult hr) { return hr >= 0; }

}  // namespace ori::win32
