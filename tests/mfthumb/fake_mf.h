/*
 * Provides a test Backend that answers source-reader requests for registered paths from a
 * FakeScript. Every other path, every writer and, unless overridden, start-up go to the real
 * platform backend. Tests register scripts by path, install the backend, then read counters to see
 * how often start-up, opens, low-latency opens and sample reads happened. Each reader plays its
 * own copy of the script from the first frame, so re-scripting a path affects only readers opened
 * afterwards.
 */
#pragma once
// A scripted Media Foundation implementation: readers for chosen paths answer from a script,
// every other path goes to the real implementation.
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "platform/mf/backend.h"

namespace ori::testing {

// One scripted read: an error, an empty successful read, or a sample whose buffer holds bytes.
struct FakeFrame {
    std::int64_t time = 0;
    // When false, the sample carries no time of its own, though the read still reports time
    // through its stamp argument.
    bool has_sample_time = true;
    std::vector<std::uint8_t> bytes;
    mf::Hresult read_error = 0;  // the read fails with this instead
    bool no_sample = false;      // the read delivers nothing
};

// Scripted answers for one path. Zero or null members select the failure each method reports.
struct FakeScript {
    mf::Hresult open_error = 0;
    std::string open_description;
    std::shared_ptr<mf::MediaType> native;   // null: no video stream
    std::shared_ptr<mf::MediaType> current;  // after set_current_media_type
    // Returned as the presentation duration; when absent, the reader answers
    // MF_E_ATTRIBUTENOTFOUND.
    std::optional<std::uint64_t> duration;
    std::vector<FakeFrame> frames;            // then the end of the stream
    bool throw_on_native_type = false;
};

class FakeReader final : public mf::SourceReader {
public:
    // reads may be null. When set, every read_sample call increments it, including end-of-stream
    // reads.
    FakeReader(const FakeScript& script, std::atomic<int>* reads) : script_(script), reads_(reads) {}
    mf::Hresult get_native_media_type(mf::Dword, mf::Dword index, std::shared_ptr<mf::MediaType>* type) override {
        if (script_.throw_on_native_type) throw std::runtime_error("fault inside the reader");
        if (!script_.native) return mf::MF_E_INVALIDSTREAMNUMBER;
        if (index != 0) return static_cast<mf::Hresult>(0xC00D36B9u);
        *type = std::make_shared<mf::MediaType>(*script_.native);
        return 0;
    }
    // Accepts any requested type whenever current is scripted; the request is not compared with
    // it.
    mf::Hresult set_current_media_type(mf::Dword, mf::Dword*, const mf::MediaType&) override {
        return script_.current ? 0 : mf::MF_E_INVALIDMEDIATYPE;
    }
    mf::Hresult get_current_media_type(mf::Dword, std::shared_ptr<mf::MediaType>* type) override {
        if (!script_.current) return mf::MF_E_INVALIDREQUEST;
        *type = std::make_shared<mf::MediaType>(*script_.current);
        return 0;
    }
    mf::Hresult get_presentation_attribute(mf::Dword, const mf::Guid&, mf::PropVariant* value) override {
        if (!script_.duration) return mf::MF_E_ATTRIBUTENOTFOUND;
        value->value = *script_.duration;
        return 0;
    }
    mf::Hresult read_sample(mf::Dword, mf::Dword, mf::Dword*, mf::Dword* flags, std::int64_t* stamp,
                            std::shared_ptr<mf::Sample>* sample) override {
        if (reads_) ++*reads_;
        *flags = 0;
        // The sample pointer is reset first, so a failure, an empty read or end of stream never
        // leaves a previous sample behind.
        sample->reset();
        // Past the last frame, every call reports end of stream with success.
        if (next_ >= script_.frames.size()) {
            *flags = mf::MF_SOURCE_READERF_ENDOFSTREAM;
            return 0;
        }
        const FakeFrame& f = script_.frames[next_++];
        // The frame is consumed even when its read fails, so the next read moves on to the
        // following frame.
        if (f.read_error) return mf::fail_with(f.read_error, "scripted read failure");
        if (f.no_sample) return 0;
        *stamp = f.time;
        std::shared_ptr<mf::MediaBuffer> buffer;
        // The buffer is sized exactly to the scripted bytes and its current length set to match,
        // so short scripts produce short samples.
        mf::mf_create_memory_buffer(static_cast<mf::Dword>(f.bytes.size()), &buffer);
        std::uint8_t* data = nullptr;
        buffer->lock(&data, nullptr, nullptr);
        std::copy(f.bytes.begin(), f.bytes.end(), data);
        buffer->unlock();
        buffer->set_current_length(static_cast<mf::Dword>(f.bytes.size()));
        mf::mf_create_sample(sample);
        (*sample)->add_buffer(buffer);
        if (f.has_sample_time) (*sample)->set_sample_time(f.time);
        return 0;
    }

private:
    FakeScript script_;
    std::atomic<int>* reads_;
    // Index of the next frame in script_.frames.
    std::size_t next_ = 0;
};

class FakeBackend final : public mf::Backend {
public:
    // The real backend is created once per fake and serves every unscripted request.
    FakeBackend() : real_(mf::make_platform_backend()) {}
    void script(const std::string& path, FakeScript s) {
        std::lock_guard lock(mutex_);
        scripts_[path] = std::move(s);
    }
    // When set, replaces the real start-up result, which lets tests script a start-up failure.
    std::function<mf::Hresult()> startup_result;
    std::atomic<int> startups{0};
    std::atomic<int> reader_opens{0};
    std::atomic<int> low_latency_opens{0};  // of them
    std::atomic<int> reads{0};

    mf::Hresult startup(mf::Dword v, mf::Dword f) override {
        ++startups;
        if (startup_result) return startup_result();
        return real_->startup(v, f);
    }
    mf::Hresult create_source_reader(const std::string& path, const mf::Attributes* a,
                                     std::shared_ptr<mf::SourceReader>* reader) override {
        // The script is copied out under the lock and used after release, so a concurrent script()
        // call cannot change it mid-open.
        std::optional<FakeScript> s;
        {
            std::lock_guard lock(mutex_);
            if (auto it = scripts_.find(path); it != scripts_.end()) s = it->second;
        }
        if (!s) return real_->create_source_reader(path, a, reader);
        // Counted before the open error is applied, so failing scripted opens count too;
        // unscripted opens are not counted.
        ++reader_opens;
        std::uint32_t low_latency = 0;
        // A low-latency open is one whose attributes hold a nonzero MF_LOW_LATENCY.
        if (a && win32::succeeded(a->get_uint32(mf::MF_LOW_LATENCY, &low_latency)) && low_latency) ++low_latency_opens;
        if (s->open_error) return mf::fail_with(s->open_error, s->open_description);
        *reader = std::make_shared<FakeReader>(*s, &reads);
        return 0;
    }
    mf::Hresult create_sink_writer(const std::string& path, const mf::Attributes* a,
                                   std::shared_ptr<mf::SinkWriter>* writer) override {
        return real_->create_sink_writer(path, a, writer);
    }

private:
    std::shared_ptr<mf::Backend> real_;
    std::mutex mutex_;
    std::map<std::string, FakeScript> scripts_;
};

// Builds an NV12 video type. Each absent optional leaves its attribute unset, so tests can
// exercise a missing size, rate or stride.
inline std::shared_ptr<mf::MediaType> video_type(std::optional<std::uint64_t> size, std::optional<std::uint64_t> rate,
                                                 std::optional<std::uint32_t> stride = std::nullopt) {
    auto t = std::make_shared<mf::MediaType>();
    t->set_guid(mf::MF_MT_MAJOR_TYPE, mf::MFMediaType_Video);
    t->set_guid(mf::MF_MT_SUBTYPE, mf::MFVideoFormat_NV12);
    if (size) t->set_uint64(mf::MF_MT_FRAME_SIZE, *size);
    if (rate) t->set_uint64(mf::MF_MT_FRAME_RATE, *rate);
    if (stride) t->set_uint32(mf::MF_MT_DEFAULT_STRIDE, *stride);
    return t;
}

}  // namespace ori::testing
