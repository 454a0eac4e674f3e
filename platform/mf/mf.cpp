// The parts of the Media Foundation shaped layer that need no codec: attribute stores, memory
// samples, property values, start-up bookkeeping and the dispatch to the chosen implementation.
#include <atomic>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "platform/mf/backend.h"
#include "src/common/utf.h"

namespace ori::mf {

using win32::E_INVALIDARG;
using win32::E_OUTOFMEMORY;
using win32::S_OK;

// Prints the GUID in the usual braced registry form with upper-case hex. The doubled braces are
// literal braces in fmt. For example, data1 0x12 prints as 00000012.
std::string guid_text(const Guid& g) {
    return fmt::format("{{{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}", g.data1, g.data2,
                       g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6],
                       g.data4[7]);
}

// ---- attributes ----
namespace {
// A missing key gives MF_E_ATTRIBUTENOTFOUND. A key held as another type gives MF_E_INVALIDTYPE,
// with no widening, so a UINT32 read through get_uint64 fails.
template <class T>
Hresult get_item(const std::map<Guid, std::variant<Guid, std::uint32_t, std::uint64_t>>& items, const Guid& key,
                 T* value) {
    if (!value) return E_POINTER;
    auto it = items.find(key);
    if (it == items.end()) return MF_E_ATTRIBUTENOTFOUND;
    const T* held = std::get_if<T>(&it->second);
    if (!held) return MF_E_INVALIDTYPE;
    *value = *held;
    return S_OK;
}
}  // namespace

Hresult Attributes::get_guid(const Guid& key, Guid* value) const { return get_item(items_, key, value); }
Hresult Attributes::get_uint32(const Guid& key, std::uint32_t* value) const { return get_item(items_, key, value); }
Hresult Attributes::get_uint64(const Guid& key, std::uint64_t* value) const { return get_item(items_, key, value); }
// Setters overwrite any earlier value for the key, even one of another type.
Hresult Attributes::set_guid(const Guid& key, const Guid& value) {
    items_[key] = value;
    return S_OK;
}
Hresult Attributes::set_uint32(const Guid& key, std::uint32_t value) {
    items_[key] = value;
    return S_OK;
}
Hresult Attributes::set_uint64(const Guid& key, std::uint64_t value) {
    items_[key] = value;
    return S_OK;
}
// Deleting a key that is not present still returns S_OK.
Hresult Attributes::delete_item(const Guid& key) {
    items_.erase(key);
    return S_OK;
}

// ---- memory buffers and samples ----
namespace {
// Plain heap buffer of fixed capacity. Its valid length starts at 0, and lock and unlock take no
// lock.
class MemoryBuffer final : public MediaBuffer {
public:
    // Like the platform's, a new buffer's bytes are not cleared: whoever fills it writes them.
    explicit MemoryBuffer(Dword max) : data_(std::make_unique_for_overwrite<std::uint8_t[]>(max)), size_(max) {}
    Hresult lock(std::uint8_t** data, Dword* max_length, Dword* current_length) override {
        if (!data) return E_POINTER;
        *data = data_.get();
        if (max_length) *max_length = size_;
        if (current_length) *current_length = current_;
        return S_OK;
    }
    Hresult unlock() override { return S_OK; }
    // The valid length may be set anywhere from 0 to the capacity, never beyond it.
    Hresult set_current_length(Dword length) override {
        if (length > size_) return E_INVALIDARG;
        current_ = length;
        return S_OK;
    }
    Hresult get_current_length(Dword* length) override {
        if (!length) return E_POINTER;
        *length = current_;
        return S_OK;
    }

private:
    std::unique_ptr<std::uint8_t[]> data_;
    Dword size_;
    Dword current_ = 0;
};

// Time and duration stay unset, and their getters return MF_E_ATTRIBUTENOTFOUND, until a setter
// has been called.
class MemorySample final : public Sample {
public:
    Hresult get_sample_time(std::int64_t* time) override {
        if (!time) return E_POINTER;
        if (!time_) return MF_E_ATTRIBUTENOTFOUND;
        *time = *time_;
        return S_OK;
    }
    Hresult set_sample_time(std::int64_t time) override {
        time_ = time;
        return S_OK;
    }
    Hresult get_sample_duration(std::int64_t* duration) override {
        if (!duration) return E_POINTER;
        if (!duration_) return MF_E_ATTRIBUTENOTFOUND;
        *duration = *duration_;
        return S_OK;
    }
    Hresult set_sample_duration(std::int64_t duration) override {
        duration_ = duration;
        return S_OK;
    }
    Hresult add_buffer(std::shared_ptr<MediaBuffer> buffer) override {
        if (!buffer) return E_POINTER;
        buffers_.push_back(std::move(buffer));
        return S_OK;
    }
    // With no buffers this is E_UNEXPECTED. With one buffer, that same buffer is returned. Several
    // buffers are joined by their valid lengths into one new buffer, which replaces them in the
    // sample. For example, buffers holding 10 and 6 bytes give one 16-byte buffer.
    Hresult convert_to_contiguous_buffer(std::shared_ptr<MediaBuffer>* out) override {
        if (!out) return E_POINTER;
        if (buffers_.empty()) return E_UNEXPECTED;
        if (buffers_.size() == 1) {
            *out = buffers_.front();
            return S_OK;
        }
        std::vector<std::uint8_t> joined;
        for (auto& b : buffers_) {
            std::uint8_t* data = nullptr;
            Dword current = 0;
            if (Hresult hr = b->lock(&data, nullptr, &current); win32::failed(hr)) return hr;
            // Only the valid bytes of each buffer are copied, not the rest of its capacity.
            joined.insert(joined.end(), data, data + current);
            b->unlock();
        }
        auto merged = std::make_shared<MemoryBuffer>(static_cast<Dword>(joined.size()));
        std::uint8_t* data = nullptr;
        merged->lock(&data, nullptr, nullptr);
        // The empty case is skipped, since an empty vector's data pointer may be null.
        if (!joined.empty()) std::memcpy(data, joined.data(), joined.size());
        merged->unlock();
        merged->set_current_length(static_cast<Dword>(joined.size()));
        buffers_.assign(1, merged);
        *out = merged;
        return S_OK;
    }

private:
    std::optional<std::int64_t> time_;
    std::optional<std::int64_t> duration_;
    std::vector<std::shared_ptr<MediaBuffer>> buffers_;
};
}  // namespace

Hresult mf_create_media_type(std::shared_ptr<MediaType>* type) {
    if (!type) return E_POINTER;
    *type = std::make_shared<MediaType>();
    return S_OK;
}

Hresult mf_create_sample(std::shared_ptr<Sample>* sample) {
    if (!sample) return E_POINTER;
    *sample = std::make_shared<MemorySample>();
    return S_OK;
}

Hresult mf_create_memory_buffer(Dword max_length, std::shared_ptr<MediaBuffer>* buffer) {
    if (!buffer) return E_POINTER;
    // make_unique_for_overwrite in the MemoryBuffer constructor throws std::bad_alloc for an
    // unobtainable size; it is turned into E_OUTOFMEMORY.
    try {
        *buffer = std::make_shared<MemoryBuffer>(max_length);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// ---- property values ----
Hresult prop_variant_to_uint64(const PropVariant& pv, std::uint64_t* out) {
    // Only integer values are converted, with unsigned ones widened. Empty, text and
    // floating-point values give ERROR_INVALID_PARAMETER as an HRESULT, and negative signed values
    // give an overflow error.
    if (!out) return E_POINTER;
    return std::visit(
        [out](const auto& v) -> Hresult {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return win32::hresult_from_win32(win32::ERROR_INVALID_PARAMETER);
            } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, double>) {
                return win32::hresult_from_win32(win32::ERROR_INVALID_PARAMETER);
            } else if constexpr (std::is_signed_v<T>) {
                if (v < 0) return win32::hresult_from_win32(534);  // ERROR_ARITHMETIC_OVERFLOW
                *out = static_cast<std::uint64_t>(v);
                return S_OK;
            } else {
                *out = v;
                return S_OK;
            }
        },
        pv.value);
}

Hresult prop_variant_clear(PropVariant* pv) {
    if (!pv) return E_POINTER;
    pv->value = std::monostate{};
    return S_OK;
}

// ---- the implementation in place ----
namespace {
// Guards installed_backend between set_backend and the lazy creation in current_backend.
std::mutex backend_mutex;
std::shared_ptr<Backend> installed_backend;
std::atomic<bool> platform_started{false};
}  // namespace

void set_backend(std::shared_ptr<Backend> backend) {
    std::lock_guard lock(backend_mutex);
    installed_backend = std::move(backend);
}

// The first call without an installed backend creates and keeps the platform backend. set_backend
// may replace it at any time, and calls after that use the new one.
std::shared_ptr<Backend> current_backend() {
    std::lock_guard lock(backend_mutex);
    if (!installed_backend) installed_backend = make_platform_backend();
    return installed_backend;
}

// The version and flags are checked before the backend is asked. platform_started is only ever set
// here, after a successful start, and the shown code never clears it.
Hresult mf_startup(Dword version, Dword flags) {
    clear_error_info();
    if (version != MF_VERSION) return MF_E_BAD_STARTUP_VERSION;
    if (flags != MFSTARTUP_LITE && flags != MFSTARTUP_FULL) return E_INVALIDARG;
    Hresult hr = current_backend()->startup(version, flags);
    if (win32::succeeded(hr)) platform_started.store(true);
    return hr;
}

namespace {
// MFStartup is checked before the COM apartment, so a thread lacking both gets
// MF_E_PLATFORM_NOT_INITIALIZED.
Hresult check_ready() {
    if (!platform_started.load()) return fail_with(MF_E_PLATFORM_NOT_INITIALIZED, {});
    if (!thread_in_apartment()) return fail_with(CO_E_NOTINITIALIZED, {});
    return S_OK;
}
}  // namespace

Hresult mf_create_source_reader_from_url(const char16_t* url, const Attributes* attributes,
                                         std::shared_ptr<SourceReader>* reader) {
    clear_error_info();
    if (!url || !reader) return E_POINTER;
    // The output is cleared before the readiness check, so every failure after the pointer check
    // leaves it null.
    reader->reset();
    if (Hresult hr = check_ready(); win32::failed(hr)) return hr;
    return current_backend()->create_source_reader(utf16_to_utf8(url), attributes, reader);
}

Hresult mf_create_sink_writer_from_url(const char16_t* url, const void* byte_stream, const Attributes* attributes,
                                       std::shared_ptr<SinkWriter>* writer) {
    clear_error_info();
    if (!writer) return E_POINTER;
    // The writer is cleared before the argument and readiness checks, so every later failure
    // leaves it null.
    writer->reset();
    if (!url || byte_stream) return E_INVALIDARG;  // only file output is offered here
    if (Hresult hr = check_ready(); win32::failed(hr)) return hr;
    return current_backend()->create_sink_writer(utf16_to_utf8(url), attributes, writer);
}

// ---- text conversion ----
std::string utf16_to_utf8(const std::u16string& text) { return utf16_to_utf8_lossy(text); }

// Qualified with ori:: so the call reaches the common conversion and not this function of the same
// name.
std::u16string utf8_to_utf16(const std::string& text) { return ori::utf8_to_utf16(text); }

}  // namespace ori::mf
