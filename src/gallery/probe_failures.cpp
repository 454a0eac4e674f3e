// Videos of the gallery whose probe failed in this run. A video without metadata is either still
// to be probed or could not be read at all; only this record tells the two apart, so that the
// page can say which. It lives as long as the process: the back-fill probes such a file again at
// the next start.
#include <map>
#include <mutex>

#include "src/gallery/gallery.h"

namespace ori {

namespace {

struct Failure {
    std::uint64_t size = 0;
    std::optional<std::uint64_t> modified_ms;
    std::string error;
};

struct Record {
    std::mutex mutex;
    std::map<std::string, Failure, std::less<>> by_name;
};

Record& record() {
    static Record r;
    return r;
}

}  // namespace

void note_probe_failure(const std::string& name, std::uint64_t size, std::optional<std::uint64_t> modified_ms,
                        const std::string& error) {
    auto& r = record();
    std::lock_guard lock(r.mutex);
    r.by_name[name] = Failure{size, modified_ms, error};
}

void forget_probe_failure(const std::string& name) {
    auto& r = record();
    std::lock_guard lock(r.mutex);
    r.by_name.erase(name);
}

std::optional<std::string> probe_failure(std::string_view name, std::uint64_t size,
                                         std::optional<std::uint64_t> modified_ms) {
    auto& r = record();
    std::lock_guard lock(r.mutex);
    const auto it = r.by_name.find(name);
    // A file changed since it was tried is not known to be unreadable.
    if (it == r.by_name.end() || it->second.size != size || it->second.modified_ms != modified_ms) return std::nullopt;
    return it->second.error;
}

}  // namespace ori
