#pragma once
// The driver's record of its checks: each reports once, by name, and the run passes when every
// expected check reported and none failed.
#include <map>
#include <mutex>
#include <set>
#include <string>

#include <fmt/format.h>

#include "src/common/log.h"

namespace ori::driver {

class Checks {
public:
    void record(const std::string& name, bool ok, const std::string& detail) {
        std::lock_guard lock(mutex_);
        results_[name] = ok;
        log_line(fmt::format("[driver] {} {} {}", ok ? "PASS" : "FAIL", name, detail));
    }
    bool has_all(const std::set<std::string>& expected) {
        std::lock_guard lock(mutex_);
        for (const auto& name : expected)
            if (!results_.count(name)) return false;
        return true;
    }
    bool all_passed(const std::set<std::string>& expected) {
        std::lock_guard lock(mutex_);
        bool ok = true;
        for (const auto& name : expected)
            if (!results_.count(name)) {
                log_line(fmt::format("[driver] FAIL {} missing", name));
                ok = false;
            }
        for (const auto& [name, passed] : results_) ok = ok && passed;
        return ok;
    }

private:
    std::mutex mutex_;
    std::map<std::string, bool> results_;
};

}  // namespace ori::driver
