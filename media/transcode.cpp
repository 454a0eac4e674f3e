/*
 * Re-encodes a gallery video to H.264 at a planned size, frame rate and bit rate, then puts the
 * result in place under the source's own name and moves the original into the backup folder.
 * optimize_start or optimize_start_async claims transcode_running in admit_job, and launch_job
 * probes the video, plans the settings and starts a detached thread. That thread runs
 * transcode_worker, then transcode_video, encode_to_temp and swap_files, and writes a journal
 * record before encoding and again before the renames. Progress and the final result go out as
 * JSON events. Every refusal, a scheduling failure and the end of the worker give the claim back.
 */
#include "media/transcode.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "media/swap_journal.h"
#include "media/transcode_internal.h"
#include "src/common/log.h"
#include "src/common/os_error.h"
#include "src/common/utf.h"
#include "src/gallery/gallery.h"
#include "src/mfthumb/mf_support.h"
#include "src/mfthumb/probe.h"
#include "src/settings/settings.h"
#include "src/storage/storage.h"
#include "src/wallpaper/wallpaper.h"

namespace ori {

namespace fs = std::filesystem;

// Claimed by exchange in admit_job and cleared on every refusal, on a scheduling failure and when
// the worker ends, so only one job runs at a time.
std::atomic<bool> transcode_running{false};
// Reset in launch_job before the thread starts and checked before each sample read; a set flag
// ends encode_to_temp with kCancelled.
std::atomic<bool> transcode_cancel{false};

namespace {
// transcode_worker compares the error text with this string to report a cancellation, so no other
// failure may use the same text.
constexpr const char* kCancelled = "已取消";

std::mutex rename_mutex;
RenameFunction rename_override;

// Copies the override under the lock and calls it outside the lock, so a slow override never
// blocks set_rename_function_for_testing; with no override it is a plain fs::rename.
void rename_file(const fs::path& from, const fs::path& to, std::error_code& ec) {
    RenameFunction f;
    {
        std::lock_guard lock(rename_mutex);
        f = rename_override;
    }
    if (f)
        f(from, to, ec);
    else
        fs::rename(from, to, ec);
}

bool valid_utf8(const std::string& s) { return is_valid_utf8(s); }

// The replace handler turns invalid UTF-8 in a path into replacement characters instead of
// throwing, so an event is always sent.
std::string dump(const nlohmann::ordered_json& j) {
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Stem and extension of a file name, as the backup and temporary names use them.
struct NameParts {
    std::string stem;
    std::optional<std::string> extension;
};
// "clip.mp4" gives stem "clip" and extension "mp4". "clip." has the extension "." of size 1, so it
// gets no extension, and neither does an extension that is not valid UTF-8.
NameParts split_name(const std::string& name) {
    const fs::path p(name);
    NameParts parts;
    parts.stem = p.stem().string();
    std::string ext = p.extension().string();
    if (ext.size() > 1 && valid_utf8(ext)) parts.extension = ext.substr(1);
    return parts;
}

std::string mf_error(const char* message, mf::Hresult hr) { return fmt::format("{}: {}", message, error_text(hr)); }
}  // namespace

void set_rename_function_for_testing(RenameFunction rename) {
    std::lock_guard lock(rename_mutex);
    rename_override = std::move(rename);
}

std::string serialize_transcode_progress(const std::string& path, std::uint32_t percent) {
    nlohmann::ordered_json j;
    j["path"] = path;
    j["percent"] = percent;
    return dump(j);
}

std::string serialize_transcode_done(const std::string& path, bool ok, bool cancelled,
                                     const std::optional<std::string>& error) {
    nlohmann::ordered_json j;
    j["path"] = path;
    j["ok"] = ok;
    j["cancelled"] = cancelled;
    // A missing error is sent as JSON null, not as an empty string.
    j["error"] = error ? nlohmann::ordered_json(*error) : nlohmann::ordered_json(nullptr);
    return dump(j);
}

// A zero target takes the source size, and both sides are rounded down to even, so 1921 becomes
// 1920 and a target of 1 becomes 0 and is refused. Bit rate is width × height × fps × 0.08,
// clamped to 1.5–40 Mbit/s; for example 1920×1080 at 30 fps gives 4,976,640.
Result<TranscodeSettings> plan_transcode(const VideoMeta& meta, std::uint32_t target_width,
                                         std::uint32_t target_height, std::uint32_t fps_num, std::uint32_t fps_den) {
    TranscodeSettings s;
    s.width = (target_width != 0 ? target_width : meta.width) & ~1u;
    s.height = (target_height != 0 ? target_height : meta.height) & ~1u;
    if (s.width == 0 || s.height == 0) return fail("目标分辨率无效");
    if (s.width > meta.width || s.height > meta.height) return fail("目标分辨率不能超过源视频");

    // An explicit rate needs both parts nonzero; otherwise the source rate is used, and 30/1 when
    // the source has none.
    if (fps_num != 0 && fps_den != 0) {
        s.fps_num = fps_num;
        s.fps_den = fps_den;
    } else if (meta.fpsNum != 0 && meta.fpsDen != 0) {
        s.fps_num = meta.fpsNum;
        s.fps_den = meta.fpsDen;
    } else {
        s.fps_num = 30;
        s.fps_den = 1;
    }
    const double target_fps = static_cast<double>(s.fps_num) / static_cast<double>(s.fps_den);
    if (target_fps < 12.0) return fail("目标帧率过低");

    const double source_fps =
        meta.fpsDen != 0 ? static_cast<double>(meta.fpsNum) / static_cast<double>(meta.fpsDen) : 0.0;
    // An unknown source rate counts as unchanged, so frames keep their own times; a change of at
    // most 0.5 fps does too.
    s.frame_rate_changed = source_fps > 0 && std::abs(target_fps - source_fps) > 0.5;

    const double rate = std::trunc(static_cast<double>(s.width) * static_cast<double>(s.height) * target_fps * 0.08);
    s.bit_rate = static_cast<std::uint32_t>(std::clamp(rate, 1'500'000.0, 40'000'000.0));
    return s;
}

// Ticks are 10,000,000 per second, so 30/1 gives 333,333. It is 0 when the rate is unchanged or
// the value is NaN, and clamped to the int64 range.
std::int64_t frame_interval(const TranscodeSettings& s) {
    if (!s.frame_rate_changed) return 0;
    const double interval = 10'000'000.0 / (static_cast<double>(s.fps_num) / static_cast<double>(s.fps_den));
    if (std::isnan(interval)) return 0;
    if (interval >= static_cast<double>(std::numeric_limits<std::int64_t>::max()))
        return std::numeric_limits<std::int64_t>::max();
    if (interval <= static_cast<double>(std::numeric_limits<std::int64_t>::min()))
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(interval);
}

// num and den are raised to at least 1 so slot arithmetic never divides by zero. max_held_ caps
// how many slots one frame may fill in a single call, and is never below 1.
OutputGrid::OutputGrid(std::uint32_t num, std::uint32_t den)
    : num_(std::max<std::uint32_t>(num, 1)), den_(std::max<std::uint32_t>(den, 1)) {
    max_held_ = std::max<std::int64_t>(1, kMaxHeldSeconds * num_ / den_);
}

// In long double, whose 64-bit mantissa holds every time and slot number exactly.
std::int64_t OutputGrid::slot_time(std::int64_t k) const {
    // At 30/1, slot 3 starts at 3 × 10,000,000 / 30 = 1,000,000. Negative results give 0, and
    // values past int64 saturate.
    const long double t = static_cast<long double>(k) * 10'000'000.0L * den_ / num_;
    constexpr auto kLatest = std::numeric_limits<std::int64_t>::max();
    if (t >= static_cast<long double>(kLatest)) return kLatest;
    return t <= 0 ? 0 : std::llround(t);
}

// This is the inverse of slot_time, rounded: at 30/1 the time 1,000,000 maps to slot 3, and any
// time at or below 0 maps to slot 0.
std::int64_t OutputGrid::nearest_slot(std::int64_t t) const {
    if (t <= 0) return 0;
    return std::llround(static_cast<long double>(t) * num_ / (10'000'000.0L * den_));
}

// Counts slots from next_slot_ whose start lies before boundary, up to max_held_. The cap keeps a
// long gap from being filled by one repeated frame.
OutputGrid::Slots OutputGrid::fill_until(std::int64_t boundary, std::int64_t next_first) {
    Slots slots{next_slot_, 0};
    while (slots.count < max_held_ && slot_time(slots.first + slots.count) < boundary) ++slots.count;
    next_slot_ = slots.first + slots.count;
    // A hole longer than the frame may be held: the next frame starts at its own slot.
    if (slots.count == max_held_ && slot_time(next_slot_) < boundary) next_slot_ = std::max(next_slot_, next_first);
    return slots;
}

// The first frame returns no slots; it only fixes the starting slot. At 30/1, a previous frame at
// 0 and this one at 666,666 give boundary 333,333. Slot 1 starts at 333,333, which is not below
// it, so the previous frame gets slot 0 only.
OutputGrid::Slots OutputGrid::next_frame(std::int64_t t) {
    if (!have_previous_) {
        have_previous_ = true;
        previous_ = t;
        next_slot_ = nearest_slot(t);
        return {next_slot_, 0};
    }
    // The slots before the midpoint are nearer to the previous frame than to this one.
    const std::int64_t boundary = previous_ + (t - previous_) / 2;
    // A time that does not move forward gives the previous frame no slots; the caller replaces it,
    // so that frame is dropped.
    Slots slots = t > previous_ ? fill_until(boundary, nearest_slot(t)) : Slots{next_slot_, 0};
    previous_ = t;
    return slots;
}

// At 30/1, half_slot is (333,333 + 1) / 2 = 166,667. A last frame at 1,000,000 with the end at
// 1,333,333 fills the slots that start before 1,166,666. After this the grid starts fresh.
OutputGrid::Slots OutputGrid::finish(std::int64_t end_time) {
    if (!have_previous_) return {next_slot_, 0};
    have_previous_ = false;
    // The last frame lasts to the end: it fills the slots that start at least half a slot
    // before it, and at least its own.
    const std::int64_t half_slot = (slot_time(1) + 1) / 2;
    const std::int64_t boundary =
        end_time > previous_ ? std::max(end_time - half_slot, previous_ + 1) : previous_ + 1;
    return fill_until(boundary, next_slot_);
}

// "/g/a.mov" gives "/g/a.tmp.mp4". It stays in the source's folder so the swap is a rename within
// one folder, and the stem falls back to "video" when it is empty or not UTF-8.
fs::path temp_output_path(const fs::path& source) {
    std::string stem = source.filename().empty() ? std::string() : source.stem().string();
    if (stem.empty() || !valid_utf8(stem)) stem = "video";
    return source.parent_path() / fmt::format("{}.tmp.mp4", stem);
}

// For "a.mp4" it tries "a.mp4", then "a (2).mp4" up to "a (999).mp4", then "a-backup.mp4" and
// "a-backup (2).mp4" onward. A dangling link counts as taken because symlink_status does not
// follow it.
fs::path pick_backup_path(const fs::path& backup_dir, const std::string& name) {
    auto taken = [](const fs::path& p) {
        std::error_code ec;
        return fs::exists(fs::symlink_status(p, ec));
    };
    fs::path candidate = backup_dir / name;
    if (!taken(candidate)) return candidate;
    const NameParts parts = split_name(name);
    const std::string ext_part = parts.extension ? fmt::format(".{}", *parts.extension) : std::string();
    for (int n = 2; n <= 999; ++n) {
        candidate = backup_dir / fmt::format("{} ({}){}", parts.stem, n, ext_part);
        if (!taken(candidate)) return candidate;
    }
    candidate = backup_dir / fmt::format("{}-backup{}", parts.stem, ext_part);
    // An earlier backup is never replaced: go on counting after the "-backup" name.
    for (std::uint64_t n = 2; taken(candidate); ++n)
        candidate = backup_dir / fmt::format("{}-backup ({}){}", parts.stem, n, ext_part);
    return candidate;
}

// Each attribute that fails to set returns that HRESULT's text, so the caller sees which step
// failed.
Result<std::shared_ptr<mf::MediaType>> build_h264_output_type(const TranscodeSettings& s) {
    std::shared_ptr<mf::MediaType> type;
    mf::Hresult hr = mf::mf_create_media_type(&type);
    if (win32::failed(hr)) return fail(mf_error("创建媒体类型失败", hr));
    if (win32::failed(hr = type->set_guid(mf::MF_MT_MAJOR_TYPE, mf::MFMediaType_Video))) return fail(error_text(hr));
    if (win32::failed(hr = type->set_guid(mf::MF_MT_SUBTYPE, mf::MFVideoFormat_H264))) return fail(error_text(hr));
    if (win32::failed(hr = type->set_uint64(mf::MF_MT_FRAME_SIZE, mf::pack_2_uint32(s.width, s.height))))
        return fail(error_text(hr));
    if (win32::failed(hr = type->set_uint64(mf::MF_MT_FRAME_RATE, mf::pack_2_uint32(s.fps_num, s.fps_den))))
        return fail(error_text(hr));
    if (win32::failed(hr = type->set_uint32(mf::MF_MT_AVG_BITRATE, s.bit_rate))) return fail(error_text(hr));
    if (win32::failed(hr = type->set_uint32(mf::MF_MT_INTERLACE_MODE, mf::MFVideoInterlace_Progressive)))
        return fail(error_text(hr));
    if (win32::failed(hr = type->set_uint32(mf::MF_MT_ALL_SAMPLES_INDEPENDENT, 1))) return fail(error_text(hr));
    return type;
}

namespace {

// Steps up to the finished temporary file; the caller deletes it on failure.
Status encode_to_temp(App app, const std::string& source, const fs::path& temp, const TranscodeSettings& settings) {
    // The decoded type read below becomes the writer's input type, so the writer itself converts
    // NV12 to H.264.
    auto opened = open_nv12_reader(fs::path(source));
    if (!opened) return fail(opened.error());
    std::shared_ptr<mf::SourceReader> reader = std::move(*opened);
    mf::Hresult hr = win32::S_OK;
    std::shared_ptr<mf::MediaType> decoded;
    hr = reader->get_current_media_type(mf::MF_SOURCE_READER_FIRST_VIDEO_STREAM, &decoded);
    if (win32::failed(hr) || !decoded) return fail(mf_error("获取解码类型失败", win32::failed(hr) ? hr : mf::E_POINTER));

    // Stays 0 when the source gives no duration; then report never sends progress.
    std::uint64_t duration = 0;
    {
        mf::PropVariant value;
        if (win32::succeeded(
                reader->get_presentation_attribute(mf::MF_SOURCE_READER_MEDIASOURCE, mf::MF_PD_DURATION, &value)))
            duration = prop_to_u64(value).value_or(0);
        else
            mf::prop_variant_clear(&value);
    }

    auto output_type = build_h264_output_type(settings);
    if (!output_type) return fail(output_type.error());
    // A picture stored turned (as phones store portrait videos) is shown the same way afterwards.
    if (std::uint32_t rotation = 0;
        win32::succeeded(decoded->get_uint32(mf::MF_MT_VIDEO_ROTATION, &rotation)) && rotation != 0) {
        // Copying the rotation keeps portrait videos upright.
        if (win32::failed(hr = (*output_type)->set_uint32(mf::MF_MT_VIDEO_ROTATION, rotation)))
            return fail(error_text(hr));
    }

    const std::u16string temp_url = path_to_wide(temp);
    std::shared_ptr<mf::SinkWriter> writer;
    hr = mf::mf_create_sink_writer_from_url(temp_url.c_str(), nullptr, nullptr, &writer);
    if (win32::failed(hr) || !writer) return fail(mf_error("创建编码器失败", win32::failed(hr) ? hr : mf::E_POINTER));
    mf::Dword stream = 0;
    if (win32::failed(hr = writer->add_stream(**output_type, &stream))) return fail(mf_error("配置输出流失败", hr));
    if (win32::failed(hr = writer->set_input_media_type(stream, *decoded, nullptr)))
        return fail(mf_error("配置输入失败（不支持的规格）", hr));
    if (win32::failed(hr = writer->begin_writing())) return fail(mf_error("启动编码失败", hr));

    const bool on_grid = settings.frame_rate_changed;
    OutputGrid grid(settings.fps_num, settings.fps_den);
    std::uint32_t frames = 0;
    auto last_report = app.clock->now();

    // Sends at most one event per 250 ms. Progress is capped at 99 so that only the done event
    // marks completion.
    auto report = [&](std::int64_t t) {
        const auto now = app.clock->now();
        if (duration != 0 && now - last_report >= std::chrono::milliseconds(250)) {
            const double percent =
                std::clamp(static_cast<double>(t) / static_cast<double>(duration) * 100.0, 0.0, 99.0);
            (void)app.sh().emit("transcode:progress",
                                serialize_transcode_progress(source, static_cast<std::uint32_t>(percent)));
            last_report = now;
        }
    };
    auto write = [&](mf::Sample& sample) -> Status {
        mf::Hresult hr = writer->write_sample(stream, sample);
        if (win32::failed(hr)) return fail(mf_error("写入视频帧失败", hr));
        ++frames;
        return {};
    };

    // At a chosen frame rate a source frame is written once its successor shows which output
    // slots it fills, stamped with each slot's time (the writer takes the time when it is handed
    // the sample, so one sample serves several slots).
    std::shared_ptr<mf::Sample> held;
    std::int64_t source_end = 0;
    // One held sample is written once per slot and restamped each time. Each duration is the gap
    // to the next slot's rounded start, so the slots leave no gaps.
    auto write_slots = [&](OutputGrid::Slots slots) -> Status {
        for (std::int64_t k = slots.first; k < slots.first + slots.count; ++k) {
            const std::int64_t at = grid.slot_time(k);
            held->set_sample_time(at);
            held->set_sample_duration(grid.slot_time(k + 1) - at);
            if (auto written = write(*held); !written) return written;
        }
        return {};
    };

    for (;;) {
        // A cancelled or failed encode returns here; transcode_video deletes the temporary file
        // and the journal.
        if (transcode_cancel.load()) return fail(kCancelled);
        mf::Dword actual = 0, flags = 0;
        std::int64_t stamp = 0;
        std::shared_ptr<mf::Sample> sample;
        hr = reader->read_sample(mf::MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, &actual, &flags, &stamp, &sample);
        if (win32::failed(hr)) return fail(mf_error("读取视频帧失败", hr));
        // At the end the held frame is written out through finish, lasting to the latest frame end
        // seen, before the writer is finalized.
        if (flags & mf::MF_SOURCE_READERF_ENDOFSTREAM) {
            sample.reset();
            if (held) {
                if (auto written = write_slots(grid.finish(source_end)); !written) return written;
                held.reset();
            }
            if (win32::failed(hr = writer->finalize())) return fail(mf_error("完成编码失败", hr));
            log_line(fmt::format("[transcode] 编码完成，共 {} 帧", frames));
            return {};
        }
        // A read with no sample and no end flag carries no frame and is skipped.
        if (!sample) continue;
        std::int64_t t = 0;
        // The reader's timestamp stands in when the sample has no time, and a missing or negative
        // duration counts as 0.
        if (win32::failed(sample->get_sample_time(&t))) t = stamp;
        std::int64_t length = 0;
        if (win32::failed(sample->get_sample_duration(&length)) || length < 0) length = 0;
        source_end = std::max(source_end, t + length);
        if (!on_grid) {
            // The frame rate as it is: every frame at its own time, variable rates included.
            if (auto written = write(*sample); !written) return written;
            report(t);
            continue;
        }
        // The slots returned belong to the previously held frame; this frame is held until its
        // successor arrives.
        const OutputGrid::Slots slots = grid.next_frame(t);
        if (held) {
            if (auto written = write_slots(slots); !written) return written;
        }
        held = std::move(sample);
        report(t);
    }
}

// Holds the media file lock through the renames; recover_interrupted_transcode takes the same lock
// before it touches these files.
Status swap_files(App app, const std::string& source, const fs::path& temp, const fs::path& backup_dir,
                  const TranscodeSettings& settings) {
    auto guard = lock_media_files();
    if (!guard) return fail(guard.error());
    if (guard->poisoned()) return fail("媒体文件锁异常");

    const fs::path source_path(source);
    const std::string name = source_path.filename().string();
    if (name.empty() || !valid_utf8(name)) return fail("文件名异常");

    const fs::path backup = pick_backup_path(backup_dir, name);
    // Before the first rename the new file is on the disk and the journal says where both files
    // go, so a kill between the two renames can be finished at the next start.
    sync_path(temp);
    if (auto noted = write_transcode_journal(app, {TranscodeJournal::Phase::swapping, source_path, backup}); !noted) {
        // The record of the encoding must not outlive it: it would have the new file deleted.
        remove_transcode_journal(app);
        log_line(fmt::format("[transcode] 写入恢复记录失败: {}", noted.error()));
    }
    std::error_code ec;
    // The source moves out first and the new file moves in second. If the second rename fails, the
    // source is moved back, and any error there is ignored.
    rename_file(source_path, backup, ec);
    if (ec) return fail(fmt::format("移动原件失败: {}", os_error_text(ec)));
    rename_file(temp, source_path, ec);
    if (ec) {
        std::error_code ignored;
        rename_file(backup, source_path, ignored);
        return fail(fmt::format("替换文件失败: {}", os_error_text(ec)));
    }

    // The side files describe the old file, so they go. The journal is removed only after both
    // folders are synced, so a kill before that still leaves the record.
    const fs::path folder = source_path.parent_path();
    remove_side_files(folder, name);
    sync_path(folder);
    sync_path(backup_dir);
    remove_transcode_journal(app);
    // New metadata is written from a fresh probe; a failure here is only logged, and the swap
    // still succeeds.
    if (auto meta = probe_video(source_path)) {
        if (auto written = write_meta_file(folder, name, *meta); !written)
            log_line(fmt::format("[transcode] 写入新元数据失败: {}", written.error()));
    } else {
        log_line(fmt::format("[transcode] 重新探测失败: {}", meta.error()));
    }
    const double fps = static_cast<double>(settings.fps_num) / static_cast<double>(settings.fps_den);
    log_line(fmt::format("[transcode] 完成：{}x{} @{}fps，原件已备份至 {}", settings.width, settings.height, fps,
                         backup.string()));
    return {};
}

}  // namespace

Status transcode_video(App app, const std::string& source, const fs::path& backup_dir,
                       const TranscodeSettings& settings) {
    if (auto ready = start_media_foundation(); !ready) return fail(ready.error());
    const fs::path temp = temp_output_path(fs::path(source));
    std::error_code ec;
    // A file under the temporary name is usually the output of an earlier failed swap, but it can
    // just as well be a gallery video of that name: keep it in the backup folder, never delete it.
    if (fs::exists(fs::symlink_status(temp, ec))) {
        // An error from creating the folder is not checked; the rename below reports it.
        fs::create_directories(backup_dir, ec);
        const fs::path kept = pick_backup_path(backup_dir, temp.filename().string());
        fs::rename(temp, kept, ec);
        if (ec) return fail(fmt::format("移走同名临时文件失败: {}", os_error_text(ec)));
    }
    // The gallery folder lists media files by name: the output being written is not one yet.
    const HiddenGalleryFile hidden(temp);
    // From here on a kill leaves a temporary file that the next start removes.
    if (auto noted = write_transcode_journal(app, {TranscodeJournal::Phase::encoding, fs::path(source), {}}); !noted)
        log_line(fmt::format("[transcode] 写入恢复记录失败: {}", noted.error()));

    // On failure the temporary file is removed without checking the result, and the encoding
    // record goes with it.
    Status encoded = encode_to_temp(app, source, temp, settings);
    if (!encoded) {
        fs::remove(temp, ec);
        remove_transcode_journal(app);
        return encoded;
    }
    Status swapped = swap_files(app, source, temp, backup_dir, settings);
    // A failed swap that left the source in place is over; one that did not is finished or
    // undone at the next start.
    if (!swapped && fs::exists(fs::symlink_status(fs::path(source), ec))) remove_transcode_journal(app);
    return swapped;
}

// Any exception becomes a failure, and transcode_running is cleared before the done event, so a
// listener reacting to that event can start the next job.
void transcode_worker(TranscodeJob job) {
    Status result;
    try {
        result = with_com([&]() -> Status { return transcode_video(job.app, job.source, job.backup_dir, job.settings); });
    } catch (...) {
        // Without this the flag would stay set and no later job could start.
        result = fail("优化任务异常终止");
    }
    transcode_running.store(false, std::memory_order_release);
    std::string payload;
    if (result)
        payload = serialize_transcode_done(job.source, true, false, std::nullopt);
    else if (result.error() == kCancelled)
        payload = serialize_transcode_done(job.source, false, true, std::nullopt);
    else
        payload = serialize_transcode_done(job.source, false, false, result.error());
    (void)job.app.sh().emit("transcode:done", payload);
}

Result<std::string> get_backup_dir(App app) {
    auto dir = resolve_storage_dir(app, "backup", "备份目录");
    if (!dir) return fail(dir.error());
    // The path is returned as a lossy string, so a folder whose name is not valid UTF-8 still
    // yields text.
    return path_to_lossy_string(*dir);
}

namespace {

// The refusals that need no probe, in their order; on success the caller holds transcode_running.
Status admit_job(App app, const std::string& path) {
    // Exchange makes the claim atomic: of two concurrent starts, only one sees false.
    if (transcode_running.exchange(true)) return fail("已有优化任务进行中，请稍候");
    auto refuse = [](std::string text) {
        transcode_running.store(false, std::memory_order_release);
        return fail(std::move(text));
    };
    if (migration_running.load()) return refuse("正在迁移存储位置，请稍候");
    auto gallery = resolve_storage_dir(app, "wallpapers", "壁纸目录");
    if (!gallery) return refuse(gallery.error());
    // The path must lie inside the gallery folder, and the video must not be in use as a
    // wallpaper.
    if (auto inside = ensure_inside_dir(*gallery, fs::path(path)); !inside) return refuse(inside.error());
    if (is_media_in_use(path)) return refuse("该视频正在使用中，请先停止对应的屏幕壁纸");
    return {};
}

// The probe, the remaining checks and the start of the job thread, for an admitted job.
Status launch_job(App app, const std::string& path, std::uint32_t target_width, std::uint32_t target_height,
                  std::uint32_t fps_num, std::uint32_t fps_den) {
    // Every refusal gives back the claim that admit_job took.
    auto refuse = [](std::string text) {
        transcode_running.store(false, std::memory_order_release);
        return fail(std::move(text));
    };
    try {
        auto meta = probe_video(fs::path(path));
        if (!meta) return refuse(meta.error());
        auto settings = plan_transcode(*meta, target_width, target_height, fps_num, fps_den);
        if (!settings) return refuse(settings.error());
        auto backup = resolve_storage_dir(app, "backup", "备份目录");
        if (!backup) return refuse(backup.error());

        // Cleared before the thread starts, so a cancel left over from an earlier job cannot stop
        // this one.
        transcode_cancel.store(false);
        try {
            // The detached thread owns its TranscodeJob, and a failure to create the thread comes
            // back as a refusal.
            std::thread(transcode_worker, TranscodeJob{app, path, *backup, *settings}).detach();
        } catch (const std::system_error& e) {
            return refuse(fmt::format("无法启动优化线程: {}", e.what()));
        }
        return {};
    } catch (const std::exception& e) {
        return refuse(fmt::format("优化任务异常终止: {}", e.what()));
    }
}

}  // namespace

// Admits the job, then probes and launches it on the caller's thread.
Status optimize_start(App app, const std::string& path, std::uint32_t target_width, std::uint32_t target_height,
                      std::uint32_t fps_num, std::uint32_t fps_den) {
    if (auto admitted = admit_job(app, path); !admitted) return admitted;
    return launch_job(app, path, target_width, target_height, fps_num, fps_den);
}

void optimize_start_async(App app, const std::string& path, std::uint32_t target_width, std::uint32_t target_height,
                          std::uint32_t fps_num, std::uint32_t fps_den, std::function<void(Status)> answer) {
    // Quick refusals are answered at once; the probe and launch run on the blocking pool, and
    // answer receives their status.
    if (auto admitted = admit_job(app, path); !admitted) return answer(std::move(admitted));
    app.sh().runtime().spawn_blocking<Status>(
        [=] { return launch_job(app, path, target_width, target_height, fps_num, fps_den); },
        [answer = std::move(answer)](Result<Status> joined) {
            // When the blocking task could not run, launch_job never released the claim, so it is
            // released here.
            if (!joined) {
                // The job never ran: the claim is given back.
                transcode_running.store(false, std::memory_order_release);
                return answer(fail(fmt::format("优化任务调度失败: {}", joined.error())));
            }
            answer(std::move(*joined));
        });
}

}  // namespace ori
