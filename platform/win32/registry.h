#pragma once
// The registry calls used for the autostart entry, over HKEY_CURRENT_USER.
#include <cstdint>
#include <string>

#include "platform/win32/types.h"

namespace ori::win32 {

inline constexpr Hkey HKEY_CURRENT_USER = 0x80000001u;
inline constexpr Dword REG_SZ = 1;
inline constexpr Dword RRF_RT_REG_SZ = 0x00000002;
inline constexpr Dword KEY_QUERY_VALUE = 0x0001;
inline constexpr Dword KEY_SET_VALUE = 0x0002;
inline constexpr Dword KEY_READ = 0x20019;
inline constexpr Dword KEY_WRITE = 0x20006;

inline constexpr const char16_t* kRunSubKey = u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

class Registry {
public:
    virtual ~Registry() = default;
    // RegGetValueW. With `data` null only the size is reported in *size (bytes). Returns ERROR_SUCCESS (0) or an error.
    virtual Lstatus reg_get_value(Hkey key, const std::u16string& sub_key, const std::u16string& value_name,
                                  Dword flags, Dword* type, void* data, Dword* size) = 0;
    virtual Lstatus reg_open_key_ex(Hkey key, const std::u16string& sub_key, Dword options, Dword sam_desired,
                                    Hkey* result) = 0;
    virtual Lstatus reg_set_value_ex(Hkey key, const std::u16string& value_name, Dword reserved, Dword type,
                                     const std::uint8_t* data, Dword size) = 0;
    virtual Lstatus reg_delete_value(Hkey key, const std::u16string& value_name) = 0;
    virtual Lstatus reg_close_key(Hkey key) = 0;
};

}  // namespace ori::win32
