#pragma once
// An in-memory registry under HKEY_CURRENT_USER with the semantics of the real calls: keys that
// must exist to be opened, handles with their access rights, values with their type and bytes,
// RegGetValueW's size query, ERROR_MORE_DATA and type restriction. Faults on request.
// Key paths and value names compare case-insensitively (ASCII), as the registry does.
// Thread-safe.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32/registry.h"

namespace ori::win32::sim {

inline constexpr Dword REG_NONE = 0;
inline constexpr Dword REG_EXPAND_SZ = 2;
inline constexpr Dword REG_BINARY = 3;
inline constexpr Dword REG_DWORD = 4;
inline constexpr Dword REG_MULTI_SZ = 7;
inline constexpr Dword REG_QWORD = 11;
inline constexpr Dword RRF_RT_ANY = 0x0000FFFF;
inline constexpr Dword ERROR_WRITE_FAULT = 29;

class MemoryRegistry : public Registry {
public:
    // The Run key exists from the start, as on every Windows installation.
    MemoryRegistry();
    ~MemoryRegistry() override = default;

    // ---- test set-up and inspection ----
    void create_key(const std::u16string& sub_key);
    // Stores a REG_SZ value with its terminating NUL (or `with_nul` false: without it).
    void put_string(const std::u16string& sub_key, const std::u16string& name, const std::u16string& value,
                    bool with_nul = true);
    void put_value(const std::u16string& sub_key, const std::u16string& name, Dword type,
                   std::vector<std::uint8_t> bytes);
    // The stored REG_SZ / REG_EXPAND_SZ text, without the terminating NUL; none when missing.
    std::optional<std::u16string> string_value(const std::u16string& sub_key, const std::u16string& name) const;
    struct Value {
        Dword type = REG_NONE;
        std::vector<std::uint8_t> bytes;
    };
    std::optional<Value> value(const std::u16string& sub_key, const std::u16string& name) const;
    std::size_t open_handle_count() const;

    // ---- faults: the next calls answer `code` (0 clears); `times` = -1 for every call ----
    void fail_open(Lstatus code, int times = -1);
    void fail_get(Lstatus code, int times = -1);
    void fail_set(Lstatus code, int times = -1);
    void fail_delete(Lstatus code, int times = -1);

    // ---- Registry ----
    Lstatus reg_get_value(Hkey key, const std::u16string& sub_key, const std::u16string& value_name, Dword flags,
                          Dword* type, void* data, Dword* size) override;
    Lstatus reg_open_key_ex(Hkey key, const std::u16string& sub_key, Dword options, Dword sam_desired,
                            Hkey* result) override;
    Lstatus reg_set_value_ex(Hkey key, const std::u16string& value_name, Dword reserved, Dword type,
                             const std::uint8_t* data, Dword size) override;
    Lstatus reg_delete_value(Hkey key, const std::u16string& value_name) override;
    Lstatus reg_close_key(Hkey key) override;

protected:
    // Case-folded key path -> case-folded value name -> (name as written, value).
    struct StoredValue {
        std::u16string name;
        Value value;
    };
    struct StoredKey {
        std::u16string path;  // as first written
        std::map<std::u16string, StoredValue> values;
    };
    using Store = std::map<std::u16string, StoredKey>;

    // Called with the lock held after every change; an error code undoes the change.
    virtual Lstatus persist(const Store& store);
    // Replaces the whole store (used when loading from a file).
    void replace_store(Store store);

    mutable std::mutex mutex_;
    Store store_;

private:
    struct Handle {
        std::u16string path;  // folded
        Dword access = 0;
    };
    struct Fault {
        Lstatus code = 0;
        int times = 0;
        bool take();
    };
    std::map<Hkey, Handle> handles_;
    Hkey next_handle_ = 0x1A4;
    Fault open_fault_, get_fault_, set_fault_, delete_fault_;

    std::optional<std::u16string> resolve(Hkey key, const std::u16string& sub_key) const;
    // The folded path of an open key that may be written through, or the error status.
    Lstatus writable_key_path(Hkey key, std::u16string& path) const;
};

// Folds ASCII letters to lower case.
std::u16string fold_registry_name(const std::u16string& text);

}  // namespace ori::win32::sim
