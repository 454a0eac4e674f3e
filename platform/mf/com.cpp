// COM apartments and error information as per-thread state.
#include <atomic>
#include <mutex>

#include "platform/mf/backend.h"

namespace ori::mf {

namespace {
struct Apartment {
    int count = 0;
    Dword model = 0;
};
thread_local Apartment apartment;
thread_local std::shared_ptr<ErrorInfo> thread_error_info;

std::mutex failure_mutex;
std::optional<Hresult> injected_failure;
}  // namespace

void set_co_initialize_failure_for_testing(std::optional<Hresult> hr) {
    std::lock_guard lock(failure_mutex);
    injected_failure = hr;
}

Hresult co_initialize_ex(void* reserved, Dword coinit) {
    if (reserved) return win32::E_INVALIDARG;
    {
        std::lock_guard lock(failure_mutex);
        if (injected_failure) return *injected_failure;
    }
    const Dword model = coinit & COINIT_APARTMENTTHREADED;
    if (apartment.count == 0) {
        apartment.model = model;
        apartment.count = 1;
        return win32::S_OK;
    }
    if (apartment.model != model) return win32::RPC_E_CHANGED_MODE;
    ++apartment.count;
    return win32::S_FALSE;
}

void co_uninitialize() {
    if (apartment.count > 0) --apartment.count;
}

bool thread_in_apartment() { return apartment.count > 0; }

Hresult set_error_info(Dword, std::shared_ptr<ErrorInfo> info) {
    thread_error_info = std::move(info);
    return win32::S_OK;
}

Hresult get_error_info(Dword, std::shared_ptr<ErrorInfo>* info) {
    if (!info) return E_POINTER;
    *info = std::move(thread_error_info);
    thread_error_info.reset();
    return *info ? win32::S_OK : win32::S_FALSE;
}

void clear_error_info() { thread_error_info.reset(); }

Hresult fail_with(Hresult hr, std::string description) {
    if (description.empty())
        thread_error_info.reset();
    else
        thread_error_info = std::make_shared<ErrorInfo>(std::move(description));
    return hr;
}

}  // namespace ori::mf
