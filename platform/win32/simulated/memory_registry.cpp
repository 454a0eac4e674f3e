// The in-memory registry: HKEY_CURRENT_USER keys, handles and values with RegGetValueW's rules.
#include "platform/win32/simulated/memory_registry.h"

#include <algorithm>
#include <cstring>

namespace ori::win32::sim {
namespace {

// reg_close_key treats this handle and the 0x10 above it as predefined roots and answers success
// without a handle table entry.
constexpr Hkey kFirstPredefined = 0x80000000u;

// Only outer backslashes go, e.g. "\\Software\\Run\\" becomes "Software\\Run"; inner ones stay as
// written.
std::u16string trim_slashes(const std::u16string& path) {
    std::size_t begin = 0, end = path.size();
    while (begin < end && path[begin] == u'\\') ++begin;
    while (end > begin && path[end - 1] == u'\\') --end;
    return path.substr(begin, end - begin);
}

// Joins with one backslash, e.g. "software" and "\\Microsoft\\" give "software\\Microsoft"; when
// one side is empty, the result is the other.
std::u16string join(const std::u16string& base, const std::u16string& sub) {
    std::u16string tail = trim_slashes(sub);
    if (base.empty()) return tail;
    if (tail.empty()) return base;
    return base + u"\\" + tail;
}

// RRF_RT_* bit of a value type; 0 for types RegGetValueW cannot restrict to.
Dword restriction_bit(Dword type) {
    switch (type) {
        case REG_NONE: return 0x01;
        case REG_SZ: return 0x02;
        case REG_EXPAND_SZ: return 0x04;
        case REG_BINARY: return 0x08;
        case REG_DWORD: return 0x10;
        case REG_MULTI_SZ: return 0x20;
        case REG_QWORD: return 0x40;
        // A type mapped to 0 matches no flags, so reg_get_value answers ERROR_UNSUPPORTED_TYPE for
        // it.
        default: return 0;
    }
}

bool is_string_type(Dword type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

}  // namespace

// Only A–Z change, so non-ASCII letters that differ in case name different keys and values.
std::u16string fold_registry_name(const std::u16string& text) {
    std::u16string out = text;
    for (auto& c : out)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return out;
}

// A times of -1 never reaches 0, so the fault lasts; a positive count falls by one per fault, e.g.
// fail_get(5, 2) fails two calls and the third goes through. A code of 0 never fires.
bool MemoryRegistry::Fault::take() {
    if (code == 0 || times == 0) return false;
    if (times > 0) --times;
    return true;
}

// The empty path is HKEY_CURRENT_USER itself; it must be in the store for values set on that root
// to land.
MemoryRegistry::MemoryRegistry() {
    store_[u""] = StoredKey{};
    create_key(kRunSubKey);
}

void MemoryRegistry::create_key(const std::u16string& sub_key) {
    std::lock_guard lock(mutex_);
    // Every key on the way exists too.
    std::u16string path = trim_slashes(sub_key);
    // Adds each prefix in turn, e.g. "A\\B\\C" gives "A", "A\\B" and "A\\B\\C". Existing keys keep
    // their first spelling, and nothing is persisted.
    std::size_t pos = 0;
    while (true) {
        std::size_t next = path.find(u'\\', pos);
        std::u16string prefix = path.substr(0, next);
        auto folded = fold_registry_name(prefix);
        if (!store_.count(folded)) store_[folded] = StoredKey{prefix, {}};
        if (next == std::u16string::npos) break;
        pos = next + 1;
    }
}

void MemoryRegistry::put_string(const std::u16string& sub_key, const std::u16string& name,
                                const std::u16string& value, bool with_nul) {
    // Two bytes per UTF-16 unit in host byte order, plus two zero bytes for the NUL, which the
    // memcpy leaves untouched.
    std::vector<std::uint8_t> bytes((value.size() + (with_nul ? 1 : 0)) * 2, 0);
    std::memcpy(bytes.data(), value.data(), value.size() * 2);
    put_value(sub_key, name, REG_SZ, std::move(bytes));
}

void MemoryRegistry::put_value(const std::u16string& sub_key, const std::u16string& name, Dword type,
                               std::vector<std::uint8_t> bytes) {
    // create_key locks mutex_ itself and std::mutex is not recursive, so it must run before the
    // lock is taken. Values set here bypass persist.
    create_key(sub_key);
    std::lock_guard lock(mutex_);
    auto& key = store_.at(fold_registry_name(trim_slashes(sub_key)));
    key.values[fold_registry_name(name)] = StoredValue{name, Value{type, std::move(bytes)}};
}

std::optional<MemoryRegistry::Value> MemoryRegistry::value(const std::u16string& sub_key,
                                                           const std::u16string& name) const {
    std::lock_guard lock(mutex_);
    auto key = store_.find(fold_registry_name(trim_slashes(sub_key)));
    if (key == store_.end()) return std::nullopt;
    auto v = key->second.values.find(fold_registry_name(name));
    if (v == key->second.values.end()) return std::nullopt;
    return v->second.value;
}

std::optional<std::u16string> MemoryRegistry::string_value(const std::u16string& sub_key,
                                                           const std::u16string& name) const {
    auto v = value(sub_key, name);
    if (!v || !is_string_type(v->type)) return std::nullopt;
    // An odd last byte is dropped by the halving, and all trailing NULs go, so "ab\0\0" gives
    // "ab". Any of the three string types is accepted.
    std::u16string text(v->bytes.size() / 2, u'\0');
    std::memcpy(text.data(), v->bytes.data(), text.size() * 2);
    while (!text.empty() && text.back() == u'\0') text.pop_back();
    return text;
}

std::size_t MemoryRegistry::open_handle_count() const {
    std::lock_guard lock(mutex_);
    return handles_.size();
}

void MemoryRegistry::fail_open(Lstatus code, int times) {
    std::lock_guard lock(mutex_);
    open_fault_ = {code, times};
}
void MemoryRegistry::fail_get(Lstatus code, int times) {
    std::lock_guard lock(mutex_);
    get_fault_ = {code, times};
}
void MemoryRegistry::fail_set(Lstatus code, int times) {
    std::lock_guard lock(mutex_);
    set_fault_ = {code, times};
}
void MemoryRegistry::fail_delete(Lstatus code, int times) {
    std::lock_guard lock(mutex_);
    delete_fault_ = {code, times};
}

// With nothing to save, every change stands.
Lstatus MemoryRegistry::persist(const Store&) { return 0; }

void MemoryRegistry::replace_store(Store store) {
    std::lock_guard lock(mutex_);
    // Open handles keep their folded paths; one whose key is absent from the new store answers
    // ERROR_FILE_NOT_FOUND on its next get, set or delete.
    store_ = std::move(store);
}

// The folded path of `key` + `sub_key`; none when the handle is not valid.
std::optional<std::u16string> MemoryRegistry::resolve(Hkey key, const std::u16string& sub_key) const {
    // Reads handles_ without locking, so callers must hold mutex_, as every caller here does.
    // sub_key is taken relative to the handle's key.
    std::u16string base;
    if (key == HKEY_CURRENT_USER) {
        base.clear();
    } else if (auto it = handles_.find(key); it != handles_.end()) {
        base = it->second.path;
    } else {
        return std::nullopt;
    }
    return fold_registry_name(join(base, sub_key));
}

Lstatus MemoryRegistry::reg_get_value(Hkey key, const std::u16string& sub_key, const std::u16string& value_name,
                                      Dword flags, Dword* type, void* data, Dword* size) {
    std::lock_guard lock(mutex_);
    // The injected fault is checked before the parameters, so it wins even for bad arguments.
    if (get_fault_.take()) return get_fault_.code;
    // Flags with none of the low 16 type bits set (e.g. 0) are invalid.
    Dword wanted_types = flags & RRF_RT_ANY;
    if (wanted_types == 0 || (data && !size)) return static_cast<Lstatus>(ERROR_INVALID_PARAMETER);
    auto path = resolve(key, sub_key);
    if (!path) return static_cast<Lstatus>(ERROR_INVALID_HANDLE);
    auto k = store_.find(*path);
    if (k == store_.end()) return static_cast<Lstatus>(ERROR_FILE_NOT_FOUND);
    auto v = k->second.values.find(fold_registry_name(value_name));
    if (v == k->second.values.end()) return static_cast<Lstatus>(ERROR_FILE_NOT_FOUND);
    const Value& value = v->second.value;
    // E.g. a REG_SZ value (bit 0x02) asked for with only 0x10: ERROR_UNSUPPORTED_TYPE and a size
    // of 0.
    if (!(restriction_bit(value.type) & wanted_types)) {
        if (size) *size = 0;
        return static_cast<Lstatus>(ERROR_UNSUPPORTED_TYPE);
    }
    std::vector<std::uint8_t> bytes = value.bytes;
    // RegGetValueW always hands out strings with their terminating NUL.
    if (is_string_type(value.type)) {
        // An odd length is padded first; then two zero bytes are added unless the data already
        // ends in them. So 61 00 becomes 61 00 00 00, and an empty value becomes 00 00.
        if (bytes.size() % 2) bytes.push_back(0);
        if (bytes.size() < 2 || bytes[bytes.size() - 1] != 0 || bytes[bytes.size() - 2] != 0) {
            bytes.push_back(0);
            bytes.push_back(0);
        }
    }
    if (type) *type = value.type;
    const auto needed = static_cast<Dword>(bytes.size());
    // A size query: success, with the needed size (and the type) reported.
    if (!data) {
        if (size) *size = needed;
        return 0;
    }
    // Nothing is copied into a buffer that is too small; the caller learns the size it needs.
    if (*size < needed) {
        *size = needed;
        return static_cast<Lstatus>(ERROR_MORE_DATA);
    }
    std::memcpy(data, bytes.data(), bytes.size());
    *size = needed;
    return 0;
}

Lstatus MemoryRegistry::reg_open_key_ex(Hkey key, const std::u16string& sub_key, Dword, Dword sam_desired,
                                        Hkey* result) {
    std::lock_guard lock(mutex_);
    // A null result is rejected even before an injected fault.
    if (!result) return static_cast<Lstatus>(ERROR_INVALID_PARAMETER);
    if (open_fault_.take()) return open_fault_.code;
    auto path = resolve(key, sub_key);
    if (!path) return static_cast<Lstatus>(ERROR_INVALID_HANDLE);
    if (!path->empty() && !store_.count(*path)) return static_cast<Lstatus>(ERROR_FILE_NOT_FOUND);
    // Handle numbers grow by 4 and are never reused; sam_desired is kept for writable_key_path.
    Hkey handle = next_handle_;
    next_handle_ += 4;
    handles_[handle] = Handle{*path, sam_desired};
    *result = handle;
    return 0;
}

// HKEY_CURRENT_USER needs no access right, while an opened key must have been opened with
// KEY_SET_VALUE. Callers hold mutex_.
Lstatus MemoryRegistry::writable_key_path(Hkey key, std::u16string& path) const {
    path.clear();
    if (key == HKEY_CURRENT_USER) return 0;
    auto it = handles_.find(key);
    if (it == handles_.end()) return static_cast<Lstatus>(ERROR_INVALID_HANDLE);
    if (!(it->second.access & KEY_SET_VALUE)) return static_cast<Lstatus>(ERROR_ACCESS_DENIED);
    path = it->second.path;
    return 0;
}

Lstatus MemoryRegistry::reg_set_value_ex(Hkey key, const std::u16string& value_name, Dword reserved, Dword type,
                                         const std::uint8_t* data, Dword size) {
    std::lock_guard lock(mutex_);
    if (set_fault_.take()) return set_fault_.code;
    if (reserved != 0 || (!data && size != 0)) return static_cast<Lstatus>(ERROR_INVALID_PARAMETER);
    std::u16string path;
    if (Lstatus status = writable_key_path(key, path); status != 0) return status;
    auto k = store_.find(path);
    if (k == store_.end()) return static_cast<Lstatus>(ERROR_FILE_NOT_FOUND);
    auto folded = fold_registry_name(value_name);
    // The whole map is copied so that a failed persist can restore it exactly.
    auto previous = k->second.values;
    std::u16string written_name = value_name;
    // Overwriting keeps the stored spelling, e.g. setting "FOO" over "Foo" leaves the name "Foo".
    if (auto old = previous.find(folded); old != previous.end()) written_name = old->second.name;
    k->second.values[folded] = StoredValue{written_name, Value{type, std::vector<std::uint8_t>(data, data + size)}};
    // persist sees the whole store with the new value; on failure, e.g. FileRegistry's
    // ERROR_WRITE_FAULT, the old values return and that status is answered.
    if (Lstatus status = persist(store_); status != 0) {
        k->second.values = std::move(previous);
        return status;
    }
    return 0;
}

Lstatus MemoryRegistry::reg_delete_value(Hkey key, const std::u16string& value_name) {
    std::lock_guard lock(mutex_);
    if (delete_fault_.take()) return delete_fault_.code;
    std::u16string path;
    if (Lstatus status = writable_key_path(key, path); status != 0) return status;
    auto k = store_.find(path);
    if (k == store_.end()) return static_cast<Lstatus>(ERROR_FILE_NOT_FOUND);
    auto v = k->second.values.find(fold_registry_name(value_name));
    if (v == k->second.values.end()) return static_cast<Lstatus>(ERROR_FILE_NOT_FOUND);
    // The entry and its folded name are copied before the erase invalidates v.
    StoredValue removed = v->second;
    auto folded = v->first;
    k->second.values.erase(v);
    if (Lstatus status = persist(store_); status != 0) {
        k->second.values[folded] = std::move(removed);
        return status;
    }
    return 0;
}

Lstatus MemoryRegistry::reg_close_key(Hkey key) {
    std::lock_guard lock(mutex_);
    // Predefined roots always close; any other handle must be open, so closing it twice answers
    // ERROR_INVALID_HANDLE.
    if (key >= kFirstPredefined && key <= kFirstPredefined + 0x10) return 0;
    if (handles_.erase(key) == 0) return static_cast<Lstatus>(ERROR_INVALID_HANDLE);
    return 0;
}

}  // namespace ori::win32::sim
