#pragma once
// The registry of MemoryRegistry, kept in a file: loaded when constructed, rewritten whole after
// every change (to a temporary file beside it, then renamed over it, so a crash never leaves a
// half-written file). A write that fails undoes the change and answers ERROR_WRITE_FAULT.
// A file that cannot be read as a registry is left untouched until the first change.
#include <filesystem>

#include "platform/win32/simulated/memory_registry.h"

namespace ori::win32::sim {

class FileRegistry final : public MemoryRegistry {
public:
    explicit FileRegistry(std::filesystem::path file);
    const std::filesystem::path& file() const { return file_; }

protected:
    Lstatus persist(const Store& store) override;

private:
    std::filesystem::path file_;
};

}  // namespace ori::win32::sim
