#pragma once
// The seam between the Media Foundation shaped calls and the implementation behind them.
// The build picks the implementation (make_platform_backend); tests may put another in place.
#include <memory>
#include <optional>
#include <string>

#include "platform/mf/mf.h"

namespace ori::mf {

class Backend {
public:
    virtual ~Backend() = default;
    virtual Hresult startup(Dword version, Dword flags) = 0;
    virtual Hresult create_source_reader(const std::string& path_utf8, const Attributes* attributes,
                                         std::shared_ptr<SourceReader>* reader) = 0;
    virtual Hresult create_sink_writer(const std::string& path_utf8, const Attributes* attributes,
                                       std::shared_ptr<SinkWriter>* writer) = 0;
};

// Defined by the implementation the build chose (platform/mf/ffmpeg on this machine).
std::shared_ptr<Backend> make_platform_backend();

// Puts `backend` in place for the whole process; null goes back to the built-in one.
void set_backend(std::shared_ptr<Backend> backend);
std::shared_ptr<Backend> current_backend();

// For implementations: fail with `hr`, leaving `description` as the thread's error information.
Hresult fail_with(Hresult hr, std::string description);
void clear_error_info();
bool thread_in_apartment();

// Makes every later co_initialize_ex answer `hr` without entering an apartment (none: normal).
void set_co_initialize_failure_for_testing(std::optional<Hresult> hr);


}  // namespace ori::mf
