// Video work next to the ffmpeg tools, in one run:
//   probe_video of a 1080p clip                    vs  ffprobe
//   keyframe check of a 2-hour MP4, 200,000 stss   (time, and bytes read through read())
//   video thumbnail of a 1080p clip                vs  ffmpeg -ss 0.1 -frames:v 1
//   re-encode of a 1080p 30 s clip to 1280 x 720   vs  ffmpeg -c:v libx264, same size, rate, bit rate
// Each benchmark reports its own time as the iteration time, the tool's time and the ratio
// (ours / tool) as counters. Work folders go under $ORI_BENCH_DIR or the temporary folder.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "media/transcode_internal.h"
#include "platform/mf/mf.h"
#include "platform/shell/testing/headless_shell.h"
#include "src/kfcheck/kfcheck.h"
#include "src/mfthumb/mf_support.h"
#include "src/mfthumb/probe.h"
#include "src/mfthumb/thumbnail.h"

namespace media_bench {
namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

class WorkDir {
public:
    WorkDir() {
        const char* base = std::getenv("ORI_BENCH_DIR");
        std::string pattern = ((base && *base) ? fs::path(base) : fs::temp_directory_path()) / "oriselle-media-XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~WorkDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

WorkDir& work() {
    static WorkDir dir;
    return dir;
}

void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

double timed(const std::string& command) {
    const auto start = std::chrono::steady_clock::now();
    run(command);
    return Seconds(std::chrono::steady_clock::now() - start).count();
}

// A 1080p clip at 30 fps, made once.
const fs::path& clip_1080p() {
    static const fs::path path = [] {
        fs::path p = work().path() / "clip1080.mp4";
        run(fmt::format("ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc2=s=1920x1080:r=30:d=30 "
                        "-c:v libx264 -preset veryfast -pix_fmt yuv420p -b:v 8M \"{}\"",
                        p.string()));
        return p;
    }();
    return path;
}

void join_mta() {
    thread_local bool joined = false;
    if (!joined) ori::mf::co_initialize_ex(nullptr, ori::mf::COINIT_MULTITHREADED);
    joined = true;
}

void BM_ProbeVideo(benchmark::State& state) {
    const fs::path& clip = clip_1080p();
    double ours = 0;
    int n = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto meta = ori::probe_video(clip);
        ours += Seconds(std::chrono::steady_clock::now() - start).count();
        ++n;
        if (!meta) state.SkipWithError(meta.error().c_str());
        benchmark::DoNotOptimize(meta);
    }
    double tool = 0;
    for (int i = 0; i < 5; ++i)
        tool += timed(fmt::format("ffprobe -v error -show_streams -show_format \"{}\"", clip.string()));
    tool /= 5;
    state.counters["ffprobe_s"] = tool;
    state.counters["ratio"] = (ours / n) / tool;
}
BENCHMARK(BM_ProbeVideo)->Unit(benchmark::kMillisecond)->Iterations(20);

// ---- a 2-hour MP4 whose stss holds 200,000 entries; the media data is a hole in the file ----
void put32(std::string& s, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>(v >> (i * 8)));
}
std::string box(const char* type, const std::string& payload) {
    std::string s;
    put32(s, static_cast<std::uint32_t>(payload.size() + 8));
    s.append(type, 4);
    return s + payload;
}

const fs::path& long_mp4() {
    static const fs::path path = [] {
        constexpr std::uint32_t timescale = 30000, delta = 1000, samples = 216000;  // 2 h at 30 fps
        std::string hdlr(8, '\0');
        hdlr += "vide";
        hdlr.append(12, '\0');
        std::string mdhd(12, '\0');
        put32(mdhd, timescale);
        put32(mdhd, samples * delta);
        mdhd.append(4, '\0');
        std::string stts;
        put32(stts, 0);
        put32(stts, 1);
        put32(stts, samples);
        put32(stts, delta);
        std::string stss;
        put32(stss, 0);
        put32(stss, 200000);
        for (std::uint32_t k = 0; k < 200000; ++k) put32(stss, static_cast<std::uint32_t>(1 + std::uint64_t{k} * samples / 200000));
        const std::string stbl = box("stbl", box("stts", stts) + box("stss", stss));
        const std::string trak = box("trak", box("mdia", box("hdlr", hdlr) + box("mdhd", mdhd) + box("minf", stbl)));
        const std::string moov = box("moov", trak);

        fs::path p = work().path() / "two-hours.mp4";
        std::ofstream out(p, std::ios::binary);
        std::string ftyp;
        ftyp += "isom";
        put32(ftyp, 0);
        ftyp += "isommp41";
        out << box("ftyp", ftyp);
        // A 64-bit mdat of 3 GiB that is left as a hole, then the moov.
        const std::uint64_t mdat_size = 3ull << 30;
        std::string header;
        put32(header, 1);
        header += "mdat";
        for (int i = 7; i >= 0; --i) header.push_back(static_cast<char>(mdat_size >> (i * 8)));
        out << header;
        out.seekp(static_cast<std::streamoff>(out.tellp()) + static_cast<std::streamoff>(mdat_size - 16));
        out << moov;
        return p;
    }();
    return path;
}

std::uint64_t bytes_read_so_far() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

void BM_KeyframeCheckTwoHours(benchmark::State& state) {
    const fs::path& file = long_mp4();
    std::uint64_t bytes = 0;
    int n = 0;
    for (auto _ : state) {
        const std::uint64_t before = bytes_read_so_far();
        auto risk = ori::check_keyframe_risk(file);
        bytes += bytes_read_so_far() - before;
        ++n;
        benchmark::DoNotOptimize(risk);
    }
    state.counters["bytes_read"] = static_cast<double>(bytes) / n;
    state.counters["file_bytes"] = static_cast<double>(fs::file_size(file));
}
BENCHMARK(BM_KeyframeCheckTwoHours)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_Thumbnail1080p(benchmark::State& state) {
    const fs::path& clip = clip_1080p();
    const fs::path out = work().path() / "thumb.jpg";
    const fs::path tool_out = work().path() / "tool.jpg";
    join_mta();
    double ours = 0;
    int n = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto r = ori::make_video_thumbnail(clip, out);
        ours += Seconds(std::chrono::steady_clock::now() - start).count();
        ++n;
        if (!r) state.SkipWithError(r.error().c_str());
    }
    double tool = 0;
    for (int i = 0; i < 5; ++i)
        tool += timed(fmt::format("ffmpeg -nostdin -y -loglevel error -ss 0.1 -i \"{}\" -frames:v 1 \"{}\"",
                                  clip.string(), tool_out.string()));
    tool /= 5;
    state.counters["ffmpeg_s"] = tool;
    state.counters["ratio"] = (ours / n) / tool;
}
BENCHMARK(BM_Thumbnail1080p)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Reencode1080pTo720p(benchmark::State& state) {
    const fs::path& clip = clip_1080p();
    const fs::path gallery = work().path() / "gallery";
    const fs::path backup = work().path() / "backup";
    fs::create_directories(gallery);
    fs::create_directories(backup);
    join_mta();
    ori::shell::testing::HeadlessShell shell;
    ori::App app;
    app.shell = &shell;
    ori::VideoMeta meta{1920, 1080, 30, 1, 30000, std::nullopt};
    const ori::TranscodeSettings settings = *ori::plan_transcode(meta, 1280, 720, 30, 1);
    double ours = 0;
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path source = gallery / "clip.mp4";
        fs::copy_file(clip, source, fs::copy_options::overwrite_existing);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        auto r = ori::transcode_video(app, source.string(), backup, settings);
        ours += Seconds(std::chrono::steady_clock::now() - start).count();
        ++n;
        if (!r) state.SkipWithError(r.error().c_str());
        state.PauseTiming();
        fs::remove_all(backup);
        fs::create_directories(backup);
        state.ResumeTiming();
    }
    const double tool = timed(fmt::format(
        "ffmpeg -nostdin -y -loglevel error -i \"{}\" -an -c:v libx264 -s 1280x720 -r 30 -b:v {} \"{}\"",
        clip.string(), settings.bit_rate, (work().path() / "tool.mp4").string()));
    state.counters["ffmpeg_s"] = tool;
    state.counters["ratio"] = (ours / n) / tool;
    state.counters["bit_rate"] = settings.bit_rate;
}
BENCHMARK(BM_Reencode1080pTo720p)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace media_bench
